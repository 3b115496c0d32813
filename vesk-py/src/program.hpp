// The Program handle type.
#pragma once
#include "glue/ref.hpp"

namespace vesk::py {

// Creates the Program heap type (new reference), or null with an exception set.
PyObject* create_program_type();

}  // namespace vesk::py
