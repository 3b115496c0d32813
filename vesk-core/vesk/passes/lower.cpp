/*
 * Flattens each layer's regions into one list of toolpaths in a single forward pass, remembering
 * where the last non-empty fill ended so that a travel can bridge the gap to the next.
 */
#include "vesk/passes/lower.hpp"

#include <optional>

namespace vesk {

lo::Program lower(const hi::Program& program) {
    lo::Program out;
    out.layers.reserve(program.layers.size());
    for (const hi::Layer& hl : program.layers) {
        lo::Layer& ll = out.layers.emplace_back();
        ll.z_um = hl.z_um;
        std::size_t fills = 0;
        for (const hi::Region& g : hl.regions) fills += g.fills.size();
        // Upper bound: a fill adds at most one travel and one extrusion, so 3 fills need at most 6
        // entries.
        ll.toolpaths.reserve(2 * fills);
        // The end of the previous fill; it does not carry over into the next layer.
        std::optional<Point> end;
        for (const hi::Region& g : hl.regions) {
            for (const hi::ExtrudePath& f : g.fills) {
                const auto& pts = f.path.points;
                // An empty fill leaves end alone, so the next travel starts from the last real
                // fill.
                if (pts.empty()) continue;
                if (end && *end != pts.front())
                    ll.toolpaths.push_back(lo::Toolpath{SegmentKind::travel(), Polyline{{*end, pts.front()}}, 0, {}});
                ll.toolpaths.push_back(lo::Toolpath{SegmentKind::extrude(g.kind), f.path, f.width_um, {}});
                end = pts.back();
            }
        }
    }
    return out;
}

}  // namespace vesk
