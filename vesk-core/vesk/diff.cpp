/*
 * Compares two plans' occupied cells height by height and serialises the result. Programs are
 * first turned into per-height cell sets. A merge over the two ascending height sequences then
 * pairs those sets and hands each pair to count_cells, whose counts feed both the layer entry and
 * the running totals. The summary flags and the ratio come from those totals, so they are set only
 * after the walk ends.
 */
#include "vesk/diff.hpp"

#include <cstring>

#include "vesk/json/writer.hpp"

namespace vesk {

CellCounts count_cells(const CellSet& a, const CellSet& b) {
    const std::size_t na = a.size();
    const std::size_t nb = b.size();
    uint64_t shared = 0;
    // The size checks must come first, since back() and front() need a non-empty set. Sets whose
    // ranges don't overlap share nothing and skip the walk.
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
            // The smaller cell's pointer advances; on a match both do. For a = {(0,1), (0,3)} and
            // b = {(0,3), (1,0)}, the first step moves pa only, the second counts a match and ends
            // a, giving 1, 1 and 1.
            while (pa != ea && pb != eb) {
                const Cell x = *pa;
                const Cell y = *pb;
                const bool same_i = x.i == y.i;
                const bool lt = (x.i < y.i) | (same_i & (x.j < y.j));
                const bool gt = (y.i < x.i) | (same_i & (y.j < x.j));
                shared += static_cast<uint64_t>(!(lt | gt));
                pa += static_cast<std::size_t>(!gt);
                pb += static_cast<std::size_t>(!lt);
            }
        }
    }
    // Neither subtraction can wrap, because shared never exceeds the smaller set's size.
    return CellCounts{na - shared, nb - shared, shared};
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
        // End checks precede each dereference, as either map may run out first. A height found in
        // one plan only is compared against kEmpty, so all its cells count as that plan's own.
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
        const CellCounts c = count_cells(*sa, *sb);
        report.layers.push_back(LayerDiff{z, c.only_in_a, c.only_in_b, c.shared});
        report.total_only_in_a += c.only_in_a;
        report.total_only_in_b += c.only_in_b;
        report.total_shared += c.shared;
    }

    report.identical = report.total_only_in_a == 0 && report.total_only_in_b == 0;
    report.both_empty = report.identical && report.total_shared == 0;
    const double denominator = static_cast<double>(report.total_shared) +
                               static_cast<double>(report.total_only_in_a) +
                               static_cast<double>(report.total_only_in_b);
    // With no cells on either side iou stays absent, avoiding 0/0. Three shared cells and one
    // unshared give 0.75.
    if (denominator != 0.0) report.iou = static_cast<double>(report.total_shared) / denominator;
    return report;
}

DiffReport diff(const lo::Program& a, const lo::Program& b, int64_t resolution_um) {
    const HeightOccupancy ha = occupancy_by_height(a, resolution_um);
    const HeightOccupancy hb = occupancy_by_height(b, resolution_um);
    return diff(ha, hb, resolution_um);
}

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
    // Passed as an optional, since iou has no value when both plans are empty.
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
