// Bodies of the vesk._native functions, one per row of native/table.inc.
#pragma once
#include "glue/api.hpp"

namespace vesk::py::native {

Ref version(const Args&);
Ref heights_audit(const Args&);

}  // namespace vesk::py::native
