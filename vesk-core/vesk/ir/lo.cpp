/*
 * Measures a low-level plan by walking its layers and toolpaths in order: travel distance, built
 * on polyline_length_um, and counts of extruding and travel toolpaths.
 */
#include "vesk/ir/lo.hpp"

#include <cmath>

namespace vesk::lo {

double polyline_length_um(const Polyline& p) {
    // -0.0 is the exact neutral element of addition; +0.0 would turn a sum of -0.0 into +0.0.
    double sum = -0.0;
    const auto& pts = p.points;
    for (std::size_t k = 1; k < pts.size(); ++k) {
        // Converted before subtracting, since the difference of two far-apart int64 coordinates
        // could overflow.
        double dx = static_cast<double>(pts[k].x) - static_cast<double>(pts[k - 1].x);
        double dy = static_cast<double>(pts[k].y) - static_cast<double>(pts[k - 1].y);
        sum += std::sqrt(dx * dx + dy * dy);
    }
    return sum;
}

double travel_distance_um(const Program& p) {
    double sum = -0.0;
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths)
            if (tp.kind.is_travel()) sum += polyline_length_um(tp.path);
    return sum;
}

std::size_t extruding_toolpath_count(const Program& p) {
    std::size_t n = 0;
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths) n += tp.kind.is_extrude();
    return n;
}

std::size_t travel_toolpath_count(const Program& p) {
    std::size_t n = 0;
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths) n += tp.kind.is_travel();
    return n;
}

}  // namespace vesk::lo
