// Denotation: the material a plan deposits, as grid cells per layer, computed layer by
// layer on the worker pool into per-thread scratch. The coverage rule is the rasteriser's
// (rasterize.hpp); the records are ir/occupancy.hpp's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "vesk/denote/accumulator.hpp"
#include "vesk/denote/grid.hpp"
#include "vesk/denote/rasterize.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/ir/occupancy.hpp"

namespace vesk {

// These clamp the resolution themselves. They rasterise into per-thread scratch that
// lives across layers and calls (released when it grows past a cap), and refuse a layer
// that cannot fit with budget::Exhausted before any work (see max_cells_per_layer).
// Each layer is a unit of the memory budget (budget::run_unit): a layer that outgrows
// what is left while others run is rasterised again alone, and one that cannot fit
// alone fails with budget::Exhausted naming it (by `index` when given: its position in
// the plan).
LayerOccupancy denote_layer(const lo::Layer& layer, int64_t resolution_um, std::size_t index = kNoLayerIndex);
// The cells of denote_layer into `out`, replacing its contents and reusing its storage.
void denote_layer_cells(const lo::Layer& layer, int64_t resolution_um, CellSet& out,
                        std::size_t index = kNoLayerIndex);
// The cells of denote_layer handed to `sink` in cell order, a chunk at a time, without
// building the set (for consumers that only walk it once, such as the layer hash). The
// sink is called only once every allocation of the layer has succeeded, so a layer run
// again feeds it once.
void denote_layer_chunks(const lo::Layer& layer, int64_t resolution_um,
                         const std::function<void(const Cell*, std::size_t)>& sink,
                         std::size_t index = kNoLayerIndex);
// Whether denote_layer's cells equal `want`, compared as they stream from the rasteriser
// (denote_layer_chunks): no set is built, so a stream of layers allocates nothing.
bool denote_layer_equals(const lo::Layer& layer, int64_t resolution_um, const CellSet& want,
                         std::size_t index = kNoLayerIndex);
// denote_layer into `out` (reusing the storage of its cells), returning the layer hash of
// the result; the hash is folded as the cells are written, not in a second pass.
uint64_t denote_layer_hashed(const lo::Layer& layer, int64_t resolution_um, LayerOccupancy& out,
                             std::size_t index = kNoLayerIndex);
Occupancy denote(const lo::Program& p, int64_t resolution_um);

// Layer hash: z_um, resolution_um, then i and j of every cell in cell order, folded
// word-wise with FNV-1a.
uint64_t layer_hash(const LayerOccupancy& layer);
uint64_t layer_hash(int64_t z_um, int64_t resolution_um, const CellSet& cells);
Deposit denote_deposit(const lo::Program& p, int64_t resolution_um);
HeightOccupancy occupancy_by_height(const lo::Program& p, int64_t resolution_um);

}  // namespace vesk
