/*
 * Copies the plan and turns its points in place about the origin, using one cosine and sine pair
 * computed up front.
 */
#include "vesk/passes/rotate.hpp"

#include <cmath>

#include "vesk/support/numeric.hpp"

namespace vesk {

lo::Program rotate_z(const lo::Program& p, double radians) {
    const double c = std::cos(radians), s = std::sin(radians);
    // Nearest integer, halves away from zero, saturating; NaN gives 0.
    const auto round_saturated = [](double v) { return numeric::saturating_i64(std::round(v)); };
    lo::Program out = p;
    for (lo::Layer& layer : out.layers)
        for (lo::Toolpath& tp : layer.toolpaths)
            for (Point& pt : tp.path.points) {
                // Conversion is exact up to 2^53 in magnitude; a larger coordinate may already be
                // rounded here, even for an angle of 0.
                const double x = static_cast<double>(pt.x), y = static_cast<double>(pt.y);
                pt = {round_saturated(c * x - s * y), round_saturated(c * y + s * x)};
            }
    return out;
}

}  // namespace vesk
