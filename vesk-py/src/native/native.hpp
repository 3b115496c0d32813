// Bodies of the vesk._native functions, declared from the rows of native/table.inc.
#pragma once
#include "glue/api.hpp"

namespace vesk::py::native {

#define ROW(name, sig, kinds, desc) Ref name(const Args&);
#include "native/table.inc"
#undef ROW

// Points this module's Program parameters at _vesk.Program; false with an exception set.
bool adopt_program_type();
// Adds the module's types (TravelMoves); false with an exception set.
bool add_travel_types(PyObject* module);

}  // namespace vesk::py::native
