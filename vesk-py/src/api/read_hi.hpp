// The module-level reader of high-level programs, shared by every function taking one.
#pragma once
#include <string_view>

#include "glue/api.hpp"
#include "vesk/ir/hi.hpp"

namespace vesk::py {

// Reads a high-level program or raises ValueError(kHiPrefix + reader message).
hi::Program read_hi(std::string_view text);

}  // namespace vesk::py
