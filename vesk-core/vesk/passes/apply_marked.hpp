// One edit applied together with its effect on the incremental denotation: the layers whose
// cells it may have changed are marked dirty, the others keep their cached raster.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk/denote/cache.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/passes/actions.hpp"

namespace vesk {

// Applies `a` through `index` (which keeps it current) and marks dirty in `cache` each
// touched layer unless the edit provably keeps its cells: order and direction moves always
// do, a split or merge when the rasteriser covers the new segments exactly as the old ones.
// A failure leaves plan, index and cache unchanged. Should the comparison itself fail (out
// of memory) after the plan has changed, the layer is marked dirty rather than trusted.
ApplyResult apply_and_mark(lo::Program& p, ActionIndex& index, DenoteCache& cache, const Action& a);

// What the cell check of a split or merge needs from its toolpath before the edit.
struct ShapeProbe {
    bool check = false;  // a split or merge whose toolpath the check can follow
    std::vector<Point> old_points;
    std::vector<std::size_t> kept;  // merge: indices into old_points that survive
};
// Taken from the action's layer before `a` is applied to it.
ShapeProbe probe_shape_edit(const lo::Layer& layer, const Action& a);
// After `a` succeeded on `layer` (r >= 1): true when the layer's cells provably did not
// change. Order, direction and seam moves always keep them; a split or merge when the
// rasteriser covers the new segments exactly as the old ones. False means "not proven".
bool edit_keeps_cells(const lo::Layer& layer, int64_t r, const Action& a, const ShapeProbe& probe);

}  // namespace vesk
