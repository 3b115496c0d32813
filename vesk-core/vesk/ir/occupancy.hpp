// The denotation's records: grid cells and the per-layer occupancy and deposit counts a
// plan's material is written as. Computed by denote/; written as JSON by occupancy_json.
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "vesk/support/budget.hpp"

namespace vesk {

// Cell (i, j) spans x in [i*r, (i+1)*r) and y in [j*r, (j+1)*r) on a grid of pitch r.
struct Cell {
    int64_t i = 0;
    int64_t j = 0;
    friend bool operator==(const Cell&, const Cell&) = default;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

// Sorted by (i, j), no duplicates. Its storage is charged to the memory budget.
using CellSet = budget::Vector<Cell>;

// Every operation over a grid raises a resolution below 1 to 1.
inline int64_t effective_resolution(int64_t r) { return r < 1 ? 1 : r; }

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

}  // namespace vesk
