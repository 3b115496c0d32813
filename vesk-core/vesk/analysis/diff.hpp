// Occupancy diff: two plans' deposited cells matched by layer height, with per-height
// counts, totals and the intersection-over-union.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/denote/denote.hpp"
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

// The layers of two plans grouped by height, ascending: what the per-height comparisons
// denote and unite, one height at a time (typically one task per height), so that the
// cell sets of whole plans never exist at once.
class HeightGroups {
public:
    HeightGroups(const lo::Program& a, const lo::Program& b);
    std::size_t size() const noexcept { return groups_.size(); }
    int64_t z(std::size_t g) const { return refs_[groups_[g].begin].z; }
    // Union of the cell sets of a's (b's) layers at height g, at effective resolution r;
    // empty when that plan has no layer there. Several layers are denoted in parallel.
    CellSet cells_a(std::size_t g, int64_t r) const;
    CellSet cells_b(std::size_t g, int64_t r) const;

private:
    struct LayerRef {
        int64_t z;
        uint32_t side;  // 0: a, 1: b
        std::size_t index;
        friend auto operator<=>(const LayerRef&, const LayerRef&) = default;
    };
    // Per height: where its a-layers start, where its b-layers start, where it ends.
    struct Group {
        std::size_t begin, mid, end;
    };
    static CellSet united(const lo::Program& p, const LayerRef* first, const LayerRef* last, int64_t r);
    const lo::Program& a_;
    const lo::Program& b_;
    std::vector<LayerRef> refs_;
    std::vector<Group> groups_;
};

// Compares the per-height unions of two denotations (both at the same resolution).
DiffReport diff(const HeightOccupancy& a, const HeightOccupancy& b, int64_t resolution_um);
// Compares two plans at max(resolution_um, 1): the same report as the overload above on
// their occupancy_by_height, computed height by height on the worker pool.
DiffReport diff(const lo::Program& a, const lo::Program& b, int64_t resolution_um);

std::string diff_report_to_json(const DiffReport& report);

}  // namespace vesk
