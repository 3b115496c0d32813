// Bodies of the vesk._native functions, one per row of native/table.inc.
#pragma once
#include "glue/api.hpp"

namespace vesk::py::native {

Ref version(const Args&);
Ref heights_audit(const Args&);

// Points this module's Program parameters at _vesk.Program; false with an exception set.
bool adopt_program_type();
Ref feature_matrix_bytes(const Args&);
Ref program_feature_matrix_bytes(const Args&);

}  // namespace vesk::py::native
