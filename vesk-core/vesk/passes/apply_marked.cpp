#include "vesk/passes/apply_marked.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <variant>
#include <vector>

#include "vesk/denote/denote.hpp"

namespace vesk {

namespace {

// Actions that cannot change a layer's cells: a segment's cells do not depend on its
// direction, a layer's cells are a union (so toolpath order is invisible), and moving the
// seam of a closed ring keeps the same set of segments. Their layers need no new raster.
bool keeps_cells(const Action& a) {
    return std::holds_alternative<ReversePath>(a) || std::holds_alternative<SwapToolpaths>(a) ||
           std::holds_alternative<PermuteToolpaths>(a) || std::holds_alternative<RelocateSeam>(a);
}

// Cells of the segments of a run of points, as rasterize_path covers them.
CellSet run_cells(const Point* pts, std::size_t n, int64_t width_um, int64_t r) {
    const double hw = static_cast<double>(width_um < 0 ? 0 : width_um) * 0.5;
    CoverageExtent extent;
    for (std::size_t k = 0; k + 1 < n; ++k) extent.add_segment(pts[k], pts[k + 1], hw, r);
    CellAccumulator acc;
    acc.expect(extent);  // one bitmap over the run's box when dense enough
    for (std::size_t k = 0; k + 1 < n; ++k) rasterize_segment(acc, pts[k], pts[k + 1], hw, r);
    return acc.take();
}

}  // namespace

ShapeProbe probe_shape_edit(const lo::Layer& layer, const Action& act) {
    ShapeProbe e;
    if (const auto* m = std::get_if<MergeCollinear>(&act)) {
        const auto& tps = layer.toolpaths;
        if (m->toolpath >= tps.size()) return e;
        const auto& pts = tps[m->toolpath].path.points;
        if (pts.size() < 3) return e;
        e.old_points = pts;
        e.kept.push_back(0);
        for (std::size_t j = 1; j + 1 < pts.size(); ++j)
            if (!removable(pts[e.kept.back()], pts[j], pts[j + 1])) e.kept.push_back(j);
        e.kept.push_back(pts.size() - 1);
    }
    e.check = std::holds_alternative<SplitSegment>(act) || std::holds_alternative<MergeCollinear>(act);
    return e;
}

// After a successful split or merge: true when the replaced segments cover exactly the
// cells of the segments that replaced them, so the layer's union is unchanged. Exact: the
// very same rasteriser decides, so boundary cells cannot slip through.
bool edit_keeps_cells(const lo::Layer& layer, int64_t r, const Action& act, const ShapeProbe& e) {
    if (keeps_cells(act)) return true;
    if (!e.check) return false;
    if (const auto* s = std::get_if<SplitSegment>(&act)) {
        const lo::Toolpath& tp = layer.toolpaths[s->toolpath];
        if (tp.kind.is_travel()) return true;
        const Point* q = tp.path.points.data() + s->segment;  // a, new point, b
        const Point ab[2] = {q[0], q[2]};
        return run_cells(ab, 2, tp.width_um, r) == run_cells(q, 3, tp.width_um, r);
    }
    const auto& m = std::get<MergeCollinear>(act);
    const lo::Toolpath& tp = layer.toolpaths[m.toolpath];
    if (tp.kind.is_travel()) return true;
    for (std::size_t k = 0; k + 1 < e.kept.size(); ++k) {
        const std::size_t a = e.kept[k], b = e.kept[k + 1];
        if (b == a + 1) continue;  // segment kept as it was
        const Point ends[2] = {e.old_points[a], e.old_points[b]};
        if (run_cells(e.old_points.data() + a, b - a + 1, tp.width_um, r) !=
            run_cells(ends, 2, tp.width_um, r))
            return false;
    }
    return true;
}

ApplyResult apply_and_mark(lo::Program& p, ActionIndex& index, DenoteCache& cache, const Action& a) {
    // The check is worth its cost only where the layer's cached cells are current.
    const uint64_t L = action_layer(a);
    ShapeProbe e;
    if (L < cache.size() && !cache.is_dirty(L) && L < p.layers.size()) e = probe_shape_edit(p.layers[L], a);
    ApplyResult r = index.apply(p, a);
    if (!r) return r;
    bool unchanged = keeps_cells(a);
    if (!unchanged) {
        try {
            unchanged = edit_keeps_cells(p.layers[L], cache.resolution_um(), a, e);
        } catch (const std::exception&) {
            unchanged = false;
        }
    }
    if (!unchanged)
        for (uint64_t layer : r.touched()) cache.mark_dirty(layer);
    return r;
}

}  // namespace vesk
