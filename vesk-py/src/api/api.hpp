// Bodies of the module functions, declared from the rows of the function table.
#pragma once
#include "glue/api.hpp"

namespace vesk::py::api {

#define ROW(name, sig, kinds, desc) Ref name(const Args&);
#define PROGRAM_TYPE()
#include "table.inc"
#undef ROW
#undef PROGRAM_TYPE

}  // namespace vesk::py::api
