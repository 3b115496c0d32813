/*
 * Rebuilds each layer by a greedy walk that repeatedly takes the open extrusion whose reachable
 * end lies nearest the current position. The walk first settles a list of indices, reversing point
 * lists in place as it goes. A second pass then moves the toolpaths out in that order and puts
 * straight travels into the gaps. Each step rescans the remaining candidates, so the time per
 * layer grows with the square of its extrusion count.
 */
#include "vesk/passes/travel_order.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>


namespace vesk {

namespace {

// One extrusion still to visit: its entry points as doubles, kept beside the index so the
// scan reads one compact array instead of chasing every toolpath's point storage.
struct Candidate {
    double fx, fy, lx, ly;
    std::size_t index;
};

// Squares rank the same as true distances, so no root is needed. Coordinates become doubles before
// the subtraction, which therefore cannot overflow an integer.
double squared_distance(double x, double y, double cx, double cy) {
    const double dx = x - cx;
    const double dy = y - cy;
    return dx * dx + dy * dy;
}

void order_layer(lo::Layer& layer, const TravelOrderOptions& options) {
    std::vector<lo::Toolpath> toolpaths = std::move(layer.toolpaths);
    layer.toolpaths.clear();

    std::vector<Candidate> open;
    std::vector<std::size_t> empty;
    for (std::size_t k = 0; k < toolpaths.size(); ++k) {
        const lo::Toolpath& tp = toolpaths[k];
        if (tp.kind.is_travel()) continue;
        const auto& pts = tp.path.points;
        if (pts.empty()) {
            empty.push_back(k);
            continue;
        }
        open.push_back(Candidate{static_cast<double>(pts.front().x), static_cast<double>(pts.front().y),
                                 static_cast<double>(pts.back().x), static_cast<double>(pts.back().y), k});
    }

    std::vector<std::size_t> order;
    order.reserve(open.size() + empty.size());
    Point at = options.start;
    while (!open.empty()) {
        const double cx = static_cast<double>(at.x);
        const double cy = static_cast<double>(at.y);
        double best = std::numeric_limits<double>::infinity();
        std::size_t best_pos = 0;
        bool reversed = false;
        // From (0,0), a path (10,0) to (4,0) scores 100 forward and 16 backward, so it beats one
        // starting at (5,0) with 25 and is reversed; the walk goes on from (10,0).
        for (std::size_t pos = 0; pos < open.size(); ++pos) {
            const Candidate& c = open[pos];
            const double d_first = squared_distance(c.fx, c.fy, cx, cy);
            if (d_first < best) {
                best = d_first;
                best_pos = pos;
                reversed = false;
            }
            if (options.allow_reverse) {
                const double d_last = squared_distance(c.lx, c.ly, cx, cy);
                // Strict comparison keeps a closed path forward, as both its ends score the same.
                if (d_last < best) {
                    best = d_last;
                    best_pos = pos;
                    reversed = true;
                }
            }
        }
        // Distances are finite for any 64-bit coordinates (at most about 2^129), so the
        // first candidate always beats infinity and best_pos is a real choice.
        const std::size_t k = open[best_pos].index;
        // Erasing keeps the rest in input order, which the tie rule relies on; swapping in the
        // last element would break it.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(best_pos));
        auto& pts = toolpaths[k].path.points;
        if (reversed && pts.size() > 1) std::reverse(pts.begin(), pts.end());
        // Read after any reversal, so this is the end where the extrusion really stops.
        at = pts.back();
        order.push_back(k);
    }
    order.insert(order.end(), empty.begin(), empty.end());

    std::size_t travels = order.empty() ? 0 : order.size() - 1;
    layer.toolpaths.reserve(order.size() + travels);
    bool have_last = false;
    Point last;
    for (std::size_t k : order) {
        lo::Toolpath& tp = toolpaths[k];
        if (tp.path.points.empty()) {
            layer.toolpaths.push_back(std::move(tp));
            continue;
        }
        const Point first = tp.path.points.front();
        if (have_last && last != first) {
            lo::Toolpath hop;
            hop.kind = SegmentKind::travel();
            hop.path.points = {last, first};
            hop.width_um = 0;
            layer.toolpaths.push_back(std::move(hop));
        }
        // Must precede the move below, which takes the points away.
        last = tp.path.points.back();
        have_last = true;
        layer.toolpaths.push_back(std::move(tp));
    }
}

}  // namespace

lo::Program travel_order(lo::Program program, const TravelOrderOptions& options) {
    for (lo::Layer& layer : program.layers) order_layer(layer, options);
    return program;
}

}  // namespace vesk
