// Differential: the distance field, the nearest-cell search, the per-height distances
// and the graded report against brute force over small inputs.
//  - Field and search: every value of a box (small, or one or two cells thick and long
//    enough for the 64-bit storage; anywhere on the 64-bit grid) is the minimum over the
//    set's cells, from the field and from the search alike (positions asked for in cell
//    order or in a fuzzed order), also when one object is reused for boxes of other shapes.
//  - Search boxes: a few cells anywhere in boxes up to 2^31 cells a side, against brute force.
//  - Heights: measure_height lists, in report order, the nearest-cell distances found by
//    scanning the other set, by the field, by the search, by the automatic choice and by
//    the automatic choice whose search gives up at once.
//  - Plans: the graded report's counts and per-height maxima agree with brute force over
//    the plans' cells, graded_max_um with the report, both preserves_within forms with
//    epsilon >= max_um at and around the maximum, and swapping the plans keeps the
//    maxima and percentiles.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "check.hpp"
#include "fuzz_input.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/denote/distance.hpp"
#include "vesk/analysis/graded.hpp"

using vesk::fuzz::check;

namespace {

int64_t squared_to_nearest(const vesk::CellSet& s, vesk::Cell c) {
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const vesk::Cell& t : s) {
        const int64_t di = c.i - t.i, dj = c.j - t.j;
        best = std::min(best, di * di + dj * dj);
    }
    return best;
}

vesk::CellSet sorted_unique(vesk::CellSet s) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// A box origin: near zero, or near either end of the 64-bit range (leaving room for the box).
int64_t origin(vesk::fuzz::Bytes& b, uint64_t extent) {
    const int64_t off = static_cast<int64_t>(b.u8());
    switch (b.u8() % 4) {
        case 0: return std::numeric_limits<int64_t>::min() + off;
        case 1: return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(extent) - off;
        default: return off - 128;
    }
}

void field_case(vesk::fuzz::Bytes& b, vesk::DistanceField& field, vesk::NearestCells& near) {
    uint64_t w, h;
    // Long boxes are slow to check by brute force: one input in eight.
    switch (b.u8() % 16) {
        case 0: w = 65536 + b.below(8192), h = 1 + b.below(2); break;  // past 32-bit squares
        case 1: w = 1 + b.below(2), h = 65536 + b.below(8192); break;
        default: w = 1 + b.below(48), h = 1 + b.below(48); break;
    }
    vesk::CellBox box;
    box.i0 = origin(b, w);
    box.j0 = origin(b, h);
    box.i1 = box.i0 + static_cast<int64_t>(w - 1);
    box.j1 = box.j0 + static_cast<int64_t>(h - 1);
    vesk::CellSet s;
    const bool small = w * h <= 48 * 48;
    const std::size_t n = small && b.flip() ? w * h : 1 + b.below(small ? 24 : 6);
    for (std::size_t k = 0; k < n; ++k) {
        // Dense masks take one bit per position; sparse sets a position each.
        if (n == w * h) {
            if (b.u8() & 1) s.push_back({box.i0 + static_cast<int64_t>(k % w), box.j0 + static_cast<int64_t>(k / w)});
        } else {
            s.push_back({box.i0 + static_cast<int64_t>(b.below(w)), box.j0 + static_cast<int64_t>(b.below(h))});
        }
    }
    if (s.empty()) s.push_back({box.i1, box.j0});
    s = sorted_unique(std::move(s));

    field.compute(s, box);
    near.build(s, box);
    check(field.width() == w && field.height() == h);
    const uint64_t largest = (w - 1) * (w - 1) + (h - 1) * (h - 1);
    check(field.bytes_per_cell() == (largest < 0xffffffffULL ? 4u : 8u));
    field.visit([&](const auto* v) {
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                const vesk::Cell c{box.i0 + static_cast<int64_t>(x), box.j0 + static_cast<int64_t>(y)};
                const int64_t want = squared_to_nearest(s, c);
                check(static_cast<int64_t>(v[x + y * w]) == want);
                check(field.at(c) == want);
            }
        return 0;
    });
    // The search, at positions in cell order (its usual use) and then at fuzzed ones.
    uint64_t work = 0;
    const uint64_t step = w * h > 4096 ? w * h / 4096 : 1;
    for (uint64_t k = 0; k < w * h; k += step) {
        const vesk::Cell c{box.i0 + static_cast<int64_t>(k / h), box.j0 + static_cast<int64_t>(k % h)};
        check(near.squared_to_nearest(c, work) == field.at(c));
    }
    for (int k = 0; k < 16; ++k) {
        const vesk::Cell c{box.i0 + static_cast<int64_t>(b.below(w)), box.j0 + static_cast<int64_t>(b.below(h))};
        check(near.squared_to_nearest(c, work) == field.at(c));
    }
}

// A few cells in a box of up to 2^31 cells a side, anywhere on the grid: the search
// against brute force (no field could hold such a box).
void search_case(vesk::fuzz::Bytes& b, vesk::NearestCells& near) {
    const uint64_t w = 1 + b.below(uint64_t{1} << 31), h = 1 + b.below(uint64_t{1} << 31);
    vesk::CellBox box;
    box.i0 = origin(b, w);
    box.j0 = origin(b, h);
    box.i1 = box.i0 + static_cast<int64_t>(w - 1);
    box.j1 = box.j0 + static_cast<int64_t>(h - 1);
    auto any = [&] {
        // Corners and edges often, anywhere otherwise.
        auto along = [&](uint64_t n) { return b.flip() ? (b.flip() ? n - 1 : 0) : b.below(n); };
        return vesk::Cell{box.i0 + static_cast<int64_t>(along(w)), box.j0 + static_cast<int64_t>(along(h))};
    };
    vesk::CellSet s(1 + b.below(40));
    for (vesk::Cell& c : s) c = any();
    s = sorted_unique(std::move(s));
    near.build(s, box);
    uint64_t work = 0;
    for (int k = 0; k < 24; ++k) {
        const vesk::Cell c = any();
        check(near.squared_to_nearest(c, work) == squared_to_nearest(s, c));
    }
}

vesk::CellSet small_set(vesk::fuzz::Bytes& b, int64_t i0, int64_t j0, std::size_t max_n) {
    vesk::CellSet s(b.below(max_n + 1));
    for (vesk::Cell& c : s) c = {i0 + static_cast<int64_t>(b.below(24)), j0 + static_cast<int64_t>(b.below(24))};
    return sorted_unique(std::move(s));
}

void height_case(vesk::fuzz::Bytes& b, vesk::HeightScratch& scratch) {
    const int64_t i0 = origin(b, 400), j0 = origin(b, 400);  // room for the far cell below
    const vesk::CellSet a = small_set(b, i0, j0, 40);
    // Sometimes a far cell, so that the cells are few against the box and Auto searches.
    vesk::CellSet near = small_set(b, i0 + static_cast<int64_t>(b.below(16)), j0, 40);
    if (b.flip()) {
        near.push_back({i0 + 60 + static_cast<int64_t>(b.below(300)), j0 + 60 + static_cast<int64_t>(b.below(300))});
        near = sorted_unique(std::move(near));
    }
    const vesk::CellSet c = std::move(near);
    const vesk::HeightDistances got = vesk::measure_height(a, c, scratch, vesk::DistanceMethod::Field);
    std::vector<int64_t> want;
    uint64_t only = 0;
    for (const auto& [from, other] : {std::pair{&a, &c}, std::pair{&c, &a}})
        for (const vesk::Cell& x : *from)
            if (!std::binary_search(other->begin(), other->end(), x)) {
                ++only;
                if (!other->empty()) want.push_back(squared_to_nearest(*other, x));
            }
    check(got.squared == want);
    check(got.unmatched == (a.empty() || c.empty() ? only : 0));
    const uint64_t visits = scratch.search_visits_per_box_cell;
    for (const vesk::DistanceMethod m : {vesk::DistanceMethod::Search, vesk::DistanceMethod::Auto}) {
        const vesk::HeightDistances other = vesk::measure_height(a, c, scratch, m);
        check(other.squared == got.squared && other.unmatched == got.unmatched);
    }
    scratch.search_visits_per_box_cell = 0;  // the search gives up at once: the field after all
    const vesk::HeightDistances fallback = vesk::measure_height(a, c, scratch);
    scratch.search_visits_per_box_cell = visits;
    check(fallback.squared == got.squared && fallback.unmatched == got.unmatched);
}

// Plans within 16 cells of the origin at pitch r, a few heights shared or not.
vesk::lo::Program small_plan(vesk::fuzz::Bytes& b, int64_t r) {
    auto coord = [&] { return (static_cast<int64_t>(b.u8() & 31) - 16) * r + static_cast<int64_t>(b.below(r)); };
    vesk::lo::Program p;
    p.layers.resize(b.below(4));
    for (vesk::lo::Layer& l : p.layers) {
        l.z_um = static_cast<int64_t>(b.below(3)) * 200;
        l.toolpaths.resize(b.below(4));
        for (vesk::lo::Toolpath& t : l.toolpaths) {
            t.kind = vesk::fuzz::any_kind(b);
            t.path.points.resize(b.below(5));
            for (vesk::Point& q : t.path.points) q = {coord(), coord()};
            t.width_um = t.kind.is_travel() ? 0 : static_cast<int64_t>(b.below(3 * r + 1));
        }
    }
    return p;
}

void graded_case(vesk::fuzz::Bytes& b) {
    const int64_t r = static_cast<int64_t>(b.below(300)) - 2;  // non-positive: clamped to 1
    const int64_t er = std::max<int64_t>(r, 1);
    const vesk::lo::Program pa = small_plan(b, er), pb = small_plan(b, er);
    const vesk::GradedReport rep = vesk::graded(pa, pb, r);
    check(rep.resolution_um == er);

    // Brute force over the plans' cells, height by height.
    const vesk::HeightOccupancy oa = vesk::occupancy_by_height(pa, er), ob = vesk::occupancy_by_height(pb, er);
    std::vector<int64_t> heights;
    for (const auto& l : pa.layers) heights.push_back(l.z_um);
    for (const auto& l : pb.layers) heights.push_back(l.z_um);
    std::sort(heights.begin(), heights.end());
    heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
    check(rep.per_layer.size() == heights.size());
    const vesk::CellSet none;
    int64_t top = -1;
    uint64_t differing = 0, unmatched = 0;
    for (std::size_t k = 0; k < heights.size(); ++k) {
        const auto fa = oa.find(heights[k]), fb = ob.find(heights[k]);
        const vesk::CellSet& a = fa == oa.end() ? none : fa->second;
        const vesk::CellSet& c = fb == ob.end() ? none : fb->second;
        int64_t layer_top = -1;
        uint64_t n = 0, only = 0;
        for (const auto& [from, other] : {std::pair{&a, &c}, std::pair{&c, &a}})
            for (const vesk::Cell& x : *from)
                if (!std::binary_search(other->begin(), other->end(), x)) {
                    ++only;
                    if (!other->empty()) {
                        layer_top = std::max(layer_top, squared_to_nearest(*other, x));
                        ++n;
                    }
                }
        const vesk::LayerGraded& got = rep.per_layer[k];
        check(got.z_um == heights[k]);
        check(got.differing_cells == n);
        check(got.unmatched_cells == (n == 0 ? only : 0));
        check(got.max_um == (layer_top < 0 ? 0.0 : std::sqrt(static_cast<double>(layer_top)) * static_cast<double>(er)));
        check(got.p95_um <= got.max_um);
        top = std::max(top, layer_top);
        differing += n;
        unmatched += got.unmatched_cells;
    }
    check(rep.differing_cells == differing && rep.unmatched_cells == unmatched);
    check(rep.max_um == (top < 0 ? 0.0 : std::sqrt(static_cast<double>(top)) * static_cast<double>(er)));

    check(vesk::graded_max_um(pa, pb, r) == rep.max_um);
    const double m = rep.max_um;
    const double eps[] = {m, std::nextafter(m, -1.0), std::nextafter(m, 1e300), 0.0, -0.0, -1.0,
                          static_cast<double>(b.u8()) * static_cast<double>(er) / 8.0,
                          std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    // Every cell measured and epsilon at or above the largest distance.
    const bool all_measured = rep.unmatched_cells == 0;
    for (double e : eps) check(vesk::preserves_within(rep, e) == (all_measured && e >= m));
    // The plan form measures afresh: at the edge only, and one epsilon from the input.
    for (double e : {m, std::nextafter(m, -1.0), eps[b.u8() % std::size(eps)]})
        check(vesk::preserves_within(pa, pb, e, r) == (all_measured && e >= m));

    const vesk::GradedReport swapped = vesk::graded(pb, pa, r);
    check(swapped.max_um == rep.max_um && swapped.p95_um == rep.p95_um);
    check(swapped.differing_cells == rep.differing_cells && swapped.unmatched_cells == rep.unmatched_cells);
    const vesk::GradedReport same = vesk::graded(pa, pa, r);
    check(same.max_um == 0.0 && same.differing_cells == 0 && same.unmatched_cells == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Bytes b(data, size);
    static vesk::HeightScratch scratch;  // reused across inputs, as a worker's is
    switch (b.u8() % 4) {
        case 0: field_case(b, scratch.field, scratch.nearest); break;
        case 1: height_case(b, scratch); break;
        case 2: search_case(b, scratch.nearest); break;
        default: graded_case(b); break;
    }
    return 0;
}
