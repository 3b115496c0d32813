// Defaults fixed for the whole system, named once for the core and the binding.
#pragma once
#include <cstdint>

namespace vesk {

// Pitch of the denotation grid, in micrometres, wherever a caller gives none. The text
// signatures of the Python functions spell it out ("resolution_um=200"); the binding
// checks at compile time that every one of them agrees with this.
inline constexpr int64_t kDefaultResolutionUm = 200;

}  // namespace vesk
