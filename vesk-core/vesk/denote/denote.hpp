// Denotation: the material a plan deposits, as grid cells per layer.
//
// A bead of width w covers every cell whose centre (i*r + r/2, j*r + r/2) lies within
// w/2 plus half a cell diagonal of its centreline. Every consumer of cells goes through
// rasterize_segment / rasterize_path; nothing else defines a coverage rule.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vesk/support/budget.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

struct Cell {
    int64_t i = 0;
    int64_t j = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

// Sorted by (i, j), no duplicates. Its storage is charged to the memory budget.
using CellSet = budget::Vector<Cell>;

// Inclusive box of cell indices; empty when i0 > i1 or j0 > j1.
struct CellBox {
    int64_t i0 = 0, i1 = -1, j0 = 0, j1 = -1;
    bool empty() const noexcept { return i0 > i1 || j0 > j1; }
    // Number of cells, saturated to 2^64 - 1.
    uint64_t area() const noexcept;
    void unite(const CellBox& b) noexcept;
};

// Where a batch of paths can put cells and roughly how many cell tests that takes;
// used to pick the accumulator's structure before rasterising.
struct CoverageExtent {
    CellBox box;
    double candidates = 0.0;
    // A lower bound on the cells the largest single segment covers: the union of the
    // batch holds at least this many, whatever else it covers.
    double min_cells = 0.0;
    void add_segment(Point a, Point b, double hw, int64_t r);
    void add_path(const Polyline& path, int64_t width_um, int64_t r);
};

// Most cells one layer's cell set may hold: 2^30, and no more than the memory budget's
// limit holds at 16 bytes a cell. A layer whose lower bound (CoverageExtent::min_cells)
// exceeds it cannot succeed and is refused with budget::Exhausted before anything is
// rasterised.
uint64_t max_cells_per_layer();

// Accumulates cells in any order and hands out the sorted set. All its storage is charged
// to the memory budget; so is, once a bitmap holds many cells, the set they will make
// (unless announced as streamed: take_chunks builds no set).
//
// A fresh accumulator sizes itself for the first path (or segment) rasterised into it.
// To accumulate several paths cheaply, announce their joint extent with `expect` first:
// cells then go into a tiled bitmap over that box (64 x 64-cell tiles, allocated where
// cells fall) unless the box is far too sparse for even its tile directory, and into a
// list that is sorted and de-duplicated otherwise. Cells outside the announced box are
// still accepted (into the list), so `expect` only ever affects speed.
class CellAccumulator {
public:
    CellAccumulator() = default;

    // Only meaningful before the first addition; ignored afterwards.
    void expect(const CoverageExtent& extent);
    // The cells will be handed out with take_chunks: no set is built, so none is foreseen.
    void will_stream() noexcept { stream_ = true; }
    bool prepared() const noexcept { return prepared_; }
    bool empty() const noexcept;

    void add(Cell c) {
        prepared_ = true;
        if (in_bitmap(c)) {
            const uint64_t ci = static_cast<uint64_t>(c.i - box_.i0), cj = static_cast<uint64_t>(c.j - box_.j0);
            *tile_row(ci >> 6, cj) |= uint64_t{1} << (ci & 63);
        } else {
            list_.push_back(c);
        }
    }
    void add_all(const CellSet& s);

    // The sorted, de-duplicated cells; the accumulator is left fresh (storage kept).
    CellSet take();
    // The same into `out` (replacing its contents, reusing its storage).
    void take_into(CellSet& out);
    // take_into, folding every cell (i, then j) into the word-wise FNV-1a state h as it is
    // written; returns the final state.
    uint64_t take_into_hashed(CellSet& out, uint64_t h);
    // The same cells handed to `sink` in order, a chunk at a time, without building the set.
    void take_chunks(const std::function<void(const Cell*, std::size_t)>& sink);

    // Drops the contents (after a failure part-way) and returns the storage.
    void release() noexcept;
    // Bytes of storage held for reuse.
    std::size_t retained_bytes() const noexcept;

private:
    friend struct AccumulatorAccess;
    bool in_bitmap(Cell c) const noexcept {
        return tile_rows_ != 0 && c.i >= box_.i0 && c.i <= box_.i1 && c.j >= box_.j0 &&
               c.j <= box_.j1;
    }
    // Word of row cj (a box offset) in tile column tc, the tile allocated if absent.
    uint64_t* tile_row(uint64_t tc, uint64_t cj) {
        const std::size_t slot = static_cast<std::size_t>(tc * tile_rows_ + (cj >> 6));
        uint32_t t = dir_[slot];
        if (t == 0) t = new_tile(slot);
        return tiles_.data() + ((static_cast<std::size_t>(t) - 1) << 6) + (cj & 63);
    }
    uint32_t new_tile(std::size_t slot);
    void foresee_output();
    void checkpoint();
    void reset_after_take() noexcept;
    void setup_tiles(const CellBox& box);
    template <class Out>
    void drain_tiles(Out& out);
    template <bool Hash>
    uint64_t take_with(CellSet& out, uint64_t h);
    budget::Vector<Cell> chunk_;  // take_chunks scratch

    bool prepared_ = false;
    // Tiled bitmap over box_: the tile of columns 64*tc.. and rows 64*tr.. is entry
    // dir_[tc * tile_rows_ + tr] - 1 of tiles_ (0: not allocated), 64 words of which word
    // r, bit c is cell (box_.i0 + 64*tc + c, box_.j0 + 64*tr + r), so that a run of
    // covered columns is set with a shift and an OR. Between uses every directory entry
    // and every tile word is zero. tile_rows_ == 0: no bitmap.
    CellBox box_;
    uint64_t tile_cols_ = 0, tile_rows_ = 0;
    budget::Vector<uint32_t> dir_;
    budget::Vector<uint64_t> tiles_;
    std::size_t tiles_used_ = 0;
    budget::Vector<uint32_t> column_;  // drain scratch: tile indices of one tile column
    budget::Vector<Cell> list_;
    // The set the bitmap's cells will make, charged ahead while the bitmap fills: the
    // bitmap holds a bit per cell, the set 16 bytes. Counted again whenever tiles_used_
    // reaches foresee_at_.
    budget::Reservation foreseen_;
    std::size_t foresee_at_ = kForeseeFrom;
    bool stream_ = false;
    static constexpr std::size_t kForeseeFrom = 1024;
    // Every kCheckEvery segments: count the bitmap again (paced by time) and stop if the
    // work is abandoned (budget::stop_if_abandoned).
    static constexpr uint32_t kCheckEvery = 256;
    uint32_t until_check_ = kCheckEvery;
    int64_t next_check_ns_ = 0;
};

inline int64_t effective_resolution(int64_t r) { return r < 1 ? 1 : r; }

// The cell holding a point (floor division of each coordinate); r must be >= 1.
Cell cell_of(Point p, int64_t r);

struct LayerOccupancy {
    int64_t z_um = 0;
    int64_t resolution_um = 1;
    CellSet cells;
    friend bool operator==(const LayerOccupancy&, const LayerOccupancy&) = default;
};
using Occupancy = std::vector<LayerOccupancy>;

struct LayerDeposit {
    int64_t z_um = 0;
    int64_t resolution_um = 1;
    // Sorted by cell, counts >= 1.
    budget::Vector<std::pair<Cell, uint32_t>> counts;
    friend bool operator==(const LayerDeposit&, const LayerDeposit&) = default;
};
using Deposit = std::vector<LayerDeposit>;

// Ascending heights; layers sharing a height united.
using HeightOccupancy = std::map<int64_t, CellSet>;

// Adds the cells covered by the segment a-b with half-width hw; r must be >= 1.
// Throws budget::Exhausted at once when the cover is too wide for any cell set to hold
// (2^30 cells across).
void rasterize_segment(CellAccumulator& out, Point a, Point b, double hw, int64_t r);
// Adds the cells covered by a path of the given width (negative counts as 0); r >= 1.
void rasterize_path(CellAccumulator& out, const Polyline& path, int64_t width_um, int64_t r);

// These clamp the resolution themselves. They rasterise into per-thread scratch that
// lives across layers and calls (released when it grows past a cap), and refuse a layer
// that cannot fit with budget::Exhausted before any work (see max_cells_per_layer).
// Each layer is a unit of the memory budget (budget::run_unit): a layer that outgrows
// what is left while others run is rasterised again alone, and one that cannot fit
// alone fails with budget::Exhausted naming it (by `index` when given: its position in
// the plan).
inline constexpr std::size_t kNoLayerIndex = static_cast<std::size_t>(-1);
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

// The occupancy JSON: {"layers": [{"z_um", "resolution_um", "cells": [[i, j], ...]}]}.
// The text's exact size is known before it is written; twice that (the text and the copy
// a caller makes of it) must fit the memory budget, or budget::Exhausted is thrown first.
std::string occupancy_to_json(const Occupancy& occ);
// The same text into `out`, replacing its contents and reusing its storage.
void occupancy_to_json(const Occupancy& occ, std::string& out);

}  // namespace vesk
