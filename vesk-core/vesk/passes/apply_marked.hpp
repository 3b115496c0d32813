// One edit applied together with its effect on the incremental denotation: the layers whose
// cells it may have changed are marked dirty, the others keep their cached raster.
#pragma once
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

}  // namespace vesk
