// Rotation of a plan about the z axis.
#pragma once
#include "vesk/ir/lo.hpp"

namespace vesk {

// Every point (x, y) becomes (round(c*x - s*y), round(c*y + s*x)) with c, s the cosine and
// sine of the angle: halves away from zero, saturating at the 64-bit limits, NaN as 0.
// Counter-clockwise about the origin for positive angles; everything else is kept.
lo::Program rotate_z(const lo::Program& p, double radians);

}  // namespace vesk
