// Denotation: the material a plan deposits, as grid cells per layer.
//
// A bead of width w covers every cell whose centre (i*r + r/2, j*r + r/2) lies within
// w/2 plus half a cell diagonal of its centreline. Every consumer of cells goes through
// rasterize_segment / rasterize_path; nothing else defines a coverage rule.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vesk/ir/lo.hpp"

namespace vesk {

struct Cell {
    int64_t i = 0;
    int64_t j = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

// Sorted by (i, j), no duplicates.
using CellSet = std::vector<Cell>;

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
    void add_segment(Point a, Point b, double hw, int64_t r);
    void add_path(const Polyline& path, int64_t width_um, int64_t r);
};

// Accumulates cells in any order and hands out the sorted set.
//
// A fresh accumulator sizes itself for the first path (or segment) rasterised into it.
// To accumulate several paths cheaply, announce their joint extent with `expect` first:
// cells then go into a bitmap over that box when the box is dense enough, and into a
// list that is sorted and de-duplicated otherwise. Cells outside the announced box are
// still accepted (into the list), so `expect` only ever affects speed.
class CellAccumulator {
public:
    CellAccumulator() = default;

    // Only meaningful before the first addition; ignored afterwards.
    void expect(const CoverageExtent& extent);
    bool prepared() const noexcept { return prepared_; }
    bool empty() const noexcept;

    void add(Cell c) {
        prepared_ = true;
        if (in_bitmap(c)) {
            set_bit(static_cast<uint64_t>(c.i - box_.i0), static_cast<uint64_t>(c.j - box_.j0));
        } else {
            list_.push_back(c);
        }
    }
    void add_all(const CellSet& s);

    // The sorted, de-duplicated cells; the accumulator is left fresh (storage kept).
    CellSet take();

private:
    friend struct AccumulatorAccess;
    bool in_bitmap(Cell c) const noexcept {
        return words_per_row_ != 0 && c.i >= box_.i0 && c.i <= box_.i1 && c.j >= box_.j0 &&
               c.j <= box_.j1;
    }
    void set_bit(uint64_t ci, uint64_t cj) noexcept {
        bits_[cj * words_per_row_ + (ci >> 6)] |= uint64_t{1} << (ci & 63);
    }

    bool prepared_ = false;
    // Bitmap over box_, row by row (bit i - box_.i0 of row j - box_.j0), so that a run of
    // covered columns is set with a shift and an OR; take() transposes it into cell order.
    // words_per_row_ == 0: no bitmap.
    CellBox box_;
    uint64_t words_per_row_ = 0;
    std::vector<uint64_t> bits_;
    std::vector<Cell> list_;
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
    std::vector<std::pair<Cell, uint32_t>> counts;
    friend bool operator==(const LayerDeposit&, const LayerDeposit&) = default;
};
using Deposit = std::vector<LayerDeposit>;

// Ascending heights; layers sharing a height united.
using HeightOccupancy = std::map<int64_t, CellSet>;

// Adds the cells covered by the segment a-b with half-width hw; r must be >= 1.
// Throws std::bad_alloc at once when the cover is too wide for any cell set to hold
// (2^30 cells across).
void rasterize_segment(CellAccumulator& out, Point a, Point b, double hw, int64_t r);
// Adds the cells covered by a path of the given width (negative counts as 0); r >= 1.
void rasterize_path(CellAccumulator& out, const Polyline& path, int64_t width_um, int64_t r);

// These clamp the resolution themselves.
LayerOccupancy denote_layer(const lo::Layer& layer, int64_t resolution_um);
Occupancy denote(const lo::Program& p, int64_t resolution_um);
Deposit denote_deposit(const lo::Program& p, int64_t resolution_um);
HeightOccupancy occupancy_by_height(const lo::Program& p, int64_t resolution_um);

// The occupancy JSON: {"layers": [{"z_um", "resolution_um", "cells": [[i, j], ...]}]}.
std::string occupancy_to_json(const Occupancy& occ);

}  // namespace vesk
