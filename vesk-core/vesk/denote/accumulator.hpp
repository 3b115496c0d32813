// The cell accumulator: takes the cells of many beads in any order and hands out the
// sorted set, in a tiled bitmap when the beads' box is dense enough and a list otherwise,
// with all its storage charged to the memory budget.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "vesk/denote/grid.hpp"
#include "vesk/ir/occupancy.hpp"
#include "vesk/support/budget.hpp"

namespace vesk {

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

}  // namespace vesk
