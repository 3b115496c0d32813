// Lowering: high-level program to low-level move plan.
#pragma once
#include "vesk/ir/hi.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

// One low-level layer per high-level layer, same z, kept even when empty. Every non-empty
// fill becomes an extruding toolpath with its region's role and width (no flow); a travel of
// width 0 joins the end of one fill to the start of the next fill of the same layer when
// they differ. Boundaries play no part. Cannot fail.
lo::Program lower(const hi::Program& program);

}  // namespace vesk
