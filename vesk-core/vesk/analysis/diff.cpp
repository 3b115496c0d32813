/*
 * Compares two plans by the cells they cover at equal heights and reduces the result to counts,
 * totals and a ratio. Either entry point pairs the two sides height by height, takes the three
 * counts of a pair from count_cells, appends them with add_counts in ascending height and closes
 * the report with finish. The occupancy overload walks two ready-made maps, while the plan
 * overload lets HeightGroups find the layers of a height and builds their cell sets inside the
 * task that counts them. Only the counting is spread over tasks; the report is filled by one
 * thread afterwards.
 */
#include "vesk/analysis/diff.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vesk/json/writer.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

// Both sets must be sorted by (i, j). For a = {(0,0), (0,1), (2,0)} and b = {(0,1), (1,5)} the
// walk skips (0,0), matches (0,1), then skips (1,5) and stops at the end of b: shared is 1,
// leaving 2 only in a and 1 only in b.
CellCounts count_cells(const CellSet& a, const CellSet& b) {
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    uint64_t shared = 0;
    // The size tests come first because front() and back() need a non-empty set. Ranges that do
    // not overlap share nothing, so the walk is skipped and shared stays 0.
    if (na != 0 && nb != 0 && !(a.back() < b.front()) && !(b.back() < a.front())) {
        if (na == nb && std::memcmp(a.data(), b.data(), na * sizeof(Cell)) == 0) {
            // Common when most layers of two plans agree.
            shared = na;
        } else {
            // Sets hold no duplicates, so the shared count alone gives the other two.
            // The steps are computed without branches: the order of cells is data-dependent
            // and badly predicted.
            const Cell* pa = a.data();
            const Cell* const ea = pa + na;
            const Cell* pb = b.data();
            const Cell* const eb = pb + nb;
            while (pa != ea && pb != eb) {
                const Cell x = *pa;
                const Cell y = *pb;
                const bool same_i = x.i == y.i;
                // Cells compare by i, then by j. With neither lt nor gt set the cells are equal:
                // both pointers advance and shared grows by one. Otherwise only the pointer at the
                // smaller cell moves.
                const bool lt = (x.i < y.i) | (same_i & (x.j < y.j));
                const bool gt = (y.i < x.i) | (same_i & (y.j < x.j));
                shared += static_cast<uint64_t>(!(lt | gt));
                pa += static_cast<std::size_t>(!gt);
                pb += static_cast<std::size_t>(!lt);
            }
        }
    }
    // Shared never exceeds the smaller set, so these unsigned subtractions cannot wrap.
    return CellCounts{na - shared, nb - shared, shared};
}

namespace {

// Entries keep the order of the calls, so callers go through the heights in ascending order.
void add_counts(DiffReport& report, int64_t z, const CellCounts& c) {
    report.layers.push_back(LayerDiff{z, c.only_in_a, c.only_in_b, c.shared});
    report.total_only_in_a += c.only_in_a;
    report.total_only_in_b += c.only_in_b;
    report.total_shared += c.shared;
}

// Needs the final totals, so it runs once after the last add_counts. Heights whose layers cover no
// cells do not affect identical: two plans with different heights but no cells are both identical
// and both_empty.
void finish(DiffReport& report) {
    report.identical = report.total_only_in_a == 0 && report.total_only_in_b == 0;
    report.both_empty = report.identical && report.total_shared == 0;
    // Converted before adding, so the sum cannot wrap in 64 bits. With 3 shared, 1 only in a and 0
    // only in b, iou is 3 / 4 = 0.75.
    const double denominator = static_cast<double>(report.total_shared) +
                               static_cast<double>(report.total_only_in_a) +
                               static_cast<double>(report.total_only_in_b);
    if (denominator != 0.0) report.iou = static_cast<double>(report.total_shared) / denominator;
}

}  // namespace

// Only references to the plans are kept, so both must outlive this object.
HeightGroups::HeightGroups(const lo::Program& a, const lo::Program& b) : a_(a), b_(b) {
    refs_.reserve(a.layers.size() + b.layers.size());
    for (std::size_t i = 0; i < a.layers.size(); ++i) refs_.push_back({a.layers[i].z_um, 0, i});
    for (std::size_t i = 0; i < b.layers.size(); ++i) refs_.push_back({b.layers[i].z_um, 1, i});
    // The order is z, then side, then index. Layers of a at 200, 400, 200 and one of b at 200 sort
    // to (200,0,0), (200,0,2), (200,1,0), (400,0,1), which gives the groups {0,2,3} and {3,4,4}.
    std::sort(refs_.begin(), refs_.end());
    for (std::size_t k = 0; k < refs_.size();) {
        // The entry at k matches itself, so a group has at least one entry. The outer loop
        // therefore advances, and z() can read the entry at begin.
        std::size_t end = k;
        while (end < refs_.size() && refs_[end].z == refs_[k].z) ++end;
        std::size_t mid = k;
        while (mid < end && refs_[mid].side == 0) ++mid;
        groups_.push_back({k, mid, end});
        k = end;
    }
}

CellSet HeightGroups::cells_a(std::size_t g, int64_t r) const {
    return united(a_, refs_.data() + groups_[g].begin, refs_.data() + groups_[g].mid, r);
}

CellSet HeightGroups::cells_b(std::size_t g, int64_t r) const {
    return united(b_, refs_.data() + groups_[g].mid, refs_.data() + groups_[g].end, r);
}

// Several layers at one height are rasterised in parallel (a nested map) and merged
// pairwise, so that many layers at one height cost N log k rather than N k.
CellSet HeightGroups::united(const lo::Program& p, const LayerRef* first, const LayerRef* last, int64_t r) {
    const auto k = static_cast<std::size_t>(last - first);
    if (k == 0) return {};
    // A single layer needs no merging, so its cells are returned as denoted.
    if (k == 1) return denote_layer(p.layers[first->index], r, first->index).cells;
    std::vector<CellSet> sets =
        pool::map<CellSet>(k, [&](std::size_t t) { return denote_layer(p.layers[first[t].index], r, first[t].index).cells; });
    // Each round halves the number of sets, rounding up: 5 become 3, then 2, then 1.
    while (sets.size() > 1) {
        std::size_t kept = 0;
        for (std::size_t t = 0; t + 1 < sets.size(); t += 2) {
            // The union goes to a separate set because set_union must not write over its inputs. A
            // cell present in both is kept once, so the result is again sorted and without
            // duplicates.
            CellSet merged;
            merged.reserve(sets[t].size() + sets[t + 1].size());
            std::set_union(sets[t].begin(), sets[t].end(), sets[t + 1].begin(), sets[t + 1].end(),
                           std::back_inserter(merged));
            // Slot kept is t / 2, so it never lies beyond the pair just merged and no unread set
            // is overwritten.
            sets[kept++] = std::move(merged);
        }
        // An odd set out has no partner and moves on to the next round unchanged.
        if (sets.size() % 2 == 1) sets[kept++] = std::move(sets.back());
        sets.resize(kept);
    }
    // front() yields a reference, so without the move the whole set would be copied.
    return std::move(sets.front());
}

DiffReport diff(const HeightOccupancy& a, const HeightOccupancy& b, int64_t resolution_um) {
    DiffReport report;
    report.resolution_um = resolution_um;
    static const CellSet kEmpty;

    auto ia = a.begin();
    auto ib = b.begin();
    while (ia != a.end() || ib != b.end()) {
        int64_t z;
        const CellSet* sa = &kEmpty;
        const CellSet* sb = &kEmpty;
        // The smaller height is taken alone, and an exhausted side counts as larger than any
        // height. With a at 200, 400 and b at 400, 600 the steps are 200 from a, 400 from both and
        // 600 from b; the side without an entry stays on the empty set.
        if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
            z = ia->first;
            sa = &(ia++)->second;
        } else if (ia == a.end() || ib->first < ia->first) {
            z = ib->first;
            sb = &(ib++)->second;
        } else {
            z = ia->first;
            sa = &(ia++)->second;
            sb = &(ib++)->second;
        }
        add_counts(report, z, count_cells(*sa, *sb));
    }
    finish(report);
    return report;
}

DiffReport diff(const lo::Program& a, const lo::Program& b, int64_t resolution_um) {
    // Same counts as comparing the two plans' unions by height, but one task per height
    // denotes, unites and counts both sides and keeps only three numbers: the cell sets of
    // the whole plans (16 bytes a cell, far more than the plans themselves) never exist
    // at once, and the counting runs in parallel too.
    const int64_t r = effective_resolution(resolution_um);
    const HeightGroups groups(a, b);
    const std::vector<CellCounts> counts = pool::map<CellCounts>(
        groups.size(), [&](std::size_t g) { return count_cells(groups.cells_a(g, r), groups.cells_b(g, r)); });

    DiffReport report;
    report.resolution_um = resolution_um;
    report.layers.reserve(groups.size());
    // Results are read by group index, so the order in which tasks finish does not show in the
    // report.
    for (std::size_t g = 0; g < groups.size(); ++g) add_counts(report, groups.z(g), counts[g]);
    finish(report);
    return report;
}

// Heights with zero counts are written too, and a report without layers gives an empty array. The
// capacity is an estimate: 10 layers start with 1616 bytes.
std::string diff_report_to_json(const DiffReport& report) {
    // About 130 bytes per layer object.
    json::Writer w(256 + 136 * report.layers.size());
    w.begin_object();
    w.key("resolution_um");
    w.i64(report.resolution_um);
    w.key("identical");
    w.boolean(report.identical);
    w.key("both_empty");
    w.boolean(report.both_empty);
    w.key("iou");
    w.opt_f64(report.iou);
    w.key("total_only_in_a");
    w.u64(report.total_only_in_a);
    w.key("total_only_in_b");
    w.u64(report.total_only_in_b);
    w.key("total_shared");
    w.u64(report.total_shared);
    w.key("layers");
    w.begin_array();
    for (const LayerDiff& d : report.layers) {
        w.begin_object();
        w.key("z_um");
        w.i64(d.z_um);
        w.key("only_in_a");
        w.u64(d.only_in_a);
        w.key("only_in_b");
        w.u64(d.only_in_b);
        w.key("shared");
        w.u64(d.shared);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace vesk
