// Occupancy diff: two plans' deposited cells matched by layer height, with per-height
// counts, totals and the intersection-over-union.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/denote.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

struct LayerDiff {
    int64_t z_um = 0;
    uint64_t only_in_a = 0;
    uint64_t only_in_b = 0;
    uint64_t shared = 0;
    friend bool operator==(const LayerDiff&, const LayerDiff&) = default;
};

struct DiffReport {
    // The argument as given; the comparison itself runs at max(resolution_um, 1).
    int64_t resolution_um = 0;
    bool identical = true;
    bool both_empty = true;
    // shared / (shared + only_in_a + only_in_b); absent when nothing is covered.
    std::optional<double> iou;
    uint64_t total_only_in_a = 0;
    uint64_t total_only_in_b = 0;
    uint64_t total_shared = 0;
    // One entry per height of either plan, ascending.
    std::vector<LayerDiff> layers;
};

// Sizes of a \ b, b \ a and a ∩ b for two sorted cell sets, from one side-by-side walk.
struct CellCounts {
    uint64_t only_in_a = 0;
    uint64_t only_in_b = 0;
    uint64_t shared = 0;
};
CellCounts count_cells(const CellSet& a, const CellSet& b);

// Compares the per-height unions of two denotations (both at the same resolution).
DiffReport diff(const HeightOccupancy& a, const HeightOccupancy& b, int64_t resolution_um);
// Compares two plans at max(resolution_um, 1): the same report as the overload above on
// their occupancy_by_height, computed height by height on the worker pool.
DiffReport diff(const lo::Program& a, const lo::Program& b, int64_t resolution_um);

std::string diff_report_to_json(const DiffReport& report);

}  // namespace vesk
