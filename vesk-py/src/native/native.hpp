// Bodies of the vesk._native functions, declared from the rows of native/table.inc.
#pragma once
#include "glue/api.hpp"

namespace vesk::py::native {

#define ROW(name, sig, kinds, desc) Ref name(const Args&);
#include "native/table.inc"
#undef ROW

}  // namespace vesk::py::native
