#include "vesk/denote/grid.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace vesk {

namespace {

// Ceiling of one layer's cells (see max_cells_per_layer): 16 GiB as a cell set, minutes
// of rasterising, and some 50 GiB as occupancy JSON.
constexpr uint64_t kMaxLayerCells = uint64_t{1} << 30;

// Bytes of `cells` cells as a cell set, saturated.
uint64_t cell_bytes(double cells) {
    const double b = cells * static_cast<double>(sizeof(Cell));
    return b >= 0x1p64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(b);
}

std::string cells_detail(double cells) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " (%.4g cells at %zu bytes)", cells, sizeof(Cell));
    return buf;
}

// A lower bound on the cells the segment a-b covers with cover radius g, from two shapes
// inside the cover. The rectangle of the segment's length A by W = 2g: take the grid
// lines of cell centres across the segment's main direction (columns when |dx| >= |dy|);
// each of the floor((A c - W s) / r) lines that cross both long sides meets the rectangle
// in a chord of length W / c, holding at least floor(W / (c r)) centres (c, s: the larger
// and smaller of |cos|, |sin| of the segment's angle). The disc of radius g around a
// holds an axis-parallel square of side g sqrt(2), so floor(g sqrt(2) / r)^2 centres.
// The slight shrink keeps rounding from ever overstating the bound.
[[gnu::always_inline]] inline double segment_min_cells(Point a, Point b, double g, int64_t r) {
    const double rd = static_cast<double>(r);
    const double shrink = 1.0 - 0x1p-30;
    const double adx = std::fabs(static_cast<double>(a.x) - static_cast<double>(b.x));
    const double ady = std::fabs(static_cast<double>(a.y) - static_cast<double>(b.y));
    // No overflow: |d| < 2^64, so d^2 < 2^128, far inside double's range.
    const double len = std::sqrt(adx * adx + ady * ady);
    const double ga = std::fabs(g), W = 2.0 * ga;
    double rect = 0.0;
    if (len > 0.0) {
        const double c = std::max(adx, ady) / len, sn = std::min(adx, ady) / len;
        const double lines = std::floor((len * c - W * sn) / rd * shrink);
        if (lines > 0.0) rect = lines * std::floor(W / (c * rd) * shrink);
    }
    const double side = std::floor(ga * 1.4142135623730951 / rd * shrink);
    return std::max(rect, side * side);
}

// A lower bound on the cells of a whole layer, closer than the largest segment's: segments
// whose index boxes share no column (or no row) cover disjoint cells, so their bounds add
// up. Such a family is picked greedily by the end of the column (row) range, in
// O(n log n): only for layers that might not fit.
double disjoint_min_cells(const lo::Layer& layer, int64_t r) {
    struct Span {
        int64_t lo, hi;
        double cells;
    };
    std::vector<Span> cols, rows;
    auto add = [&](Point a, Point b, double hw) {
        double g;
        CellBox sb;
        if (!segment_cover(a, b, hw, r, g, sb)) return;
        const double m = segment_min_cells(a, b, g, r);
        if (m <= 0.0) return;
        cols.push_back({sb.i0, sb.i1, m});
        rows.push_back({sb.j0, sb.j1, m});
    };
    for (const auto& tp : layer.toolpaths) {
        if (!tp.kind.is_extrude()) continue;
        const auto& p = tp.path.points;
        const double hw = static_cast<double>(std::max<int64_t>(tp.width_um, 0)) * 0.5;
        if (p.size() == 1) add(p[0], p[0], hw);
        for (std::size_t k = 1; k < p.size(); ++k) add(p[k - 1], p[k], hw);
    }
    auto pick = [](std::vector<Span>& v) {
        std::sort(v.begin(), v.end(), [](const Span& x, const Span& y) { return x.hi < y.hi; });
        double sum = 0.0;
        bool any = false;
        int64_t last = 0;
        for (const Span& s : v)
            if (!any || s.lo > last) {
                sum += s.cells;
                last = s.hi;
                any = true;
            }
        return sum;
    };
    return std::max(pick(cols), pick(rows));
}

}  // namespace

// Fails before any work when the extent's lower bound on cells is past the ceiling: more
// cells than a layer may hold, or than the memory budget could hold even alone.
void refuse_beyond_ceiling(const CoverageExtent& e, const budget::Subject& subject) {
    if (e.min_cells < 4096.0) return;
    if (e.min_cells > static_cast<double>(kMaxLayerCells)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, " covers at least %.4g cells, more than the %llu (2^30) a layer may hold",
                      e.min_cells, static_cast<unsigned long long>(kMaxLayerCells));
        throw budget::Exhausted(budget::describe(subject) + buf);
    }
    if (cell_bytes(e.min_cells) > budget::limit()) budget::refuse(subject, cell_bytes(e.min_cells), cells_detail(e.min_cells));
}

// refuse_beyond_ceiling for a whole layer, with a closer bound when its cell tests alone
// could outgrow the budget.
void refuse_layer_beyond_ceiling(const lo::Layer& layer, int64_t r, const CoverageExtent& e,
                                 const budget::Subject& subject) {
    refuse_beyond_ceiling(e, subject);
    if (cell_bytes(e.candidates) <= budget::limit()) return;
    CoverageExtent closer = e;
    closer.min_cells = std::max(e.min_cells, disjoint_min_cells(layer, r));
    refuse_beyond_ceiling(closer, subject);
}

budget::Subject layer_subject(const lo::Layer& layer, std::size_t index, int64_t r) {
    budget::Subject s;
    s.what = index == kNoLayerIndex ? "the layer" : "layer";
    s.index = index == kNoLayerIndex ? -1 : static_cast<int64_t>(std::min<std::size_t>(index, INT64_MAX));
    s.has_z = true;
    s.z_um = layer.z_um;
    s.resolution_um = r;
    return s;
}

uint64_t max_cells_per_layer() {
    return std::min<uint64_t>(kMaxLayerCells, budget::limit() / sizeof(Cell));
}

uint64_t CellBox::area() const noexcept {
    if (empty()) return 0;
    const uint64_t a = index_span(i0, i1), b = index_span(j0, j1);
    uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
}

void CellBox::unite(const CellBox& b) noexcept {
    if (b.empty()) return;
    if (empty()) {
        *this = b;
        return;
    }
    i0 = std::min(i0, b.i0);
    i1 = std::max(i1, b.i1);
    j0 = std::min(j0, b.j0);
    j1 = std::max(j1, b.j1);
}

void CoverageExtent::add_segment(Point a, Point b, double hw, int64_t r) {
    double g;
    CellBox sb;
    if (!segment_cover(a, b, hw, r, g, sb)) return;
    box.unite(sb);
    const double rd = static_cast<double>(r);
    const double along = (std::fabs(static_cast<double>(a.x) - static_cast<double>(b.x)) +
                          std::fabs(static_cast<double>(a.y) - static_cast<double>(b.y))) / rd;
    candidates += (along + 1.0) * (2.0 * std::fabs(g) / rd + 3.0);
    min_cells = std::max(min_cells, segment_min_cells(a, b, g, r));
}

void CoverageExtent::add_path(const Polyline& path, int64_t width_um, int64_t r) {
    const auto& p = path.points;
    const double hw = static_cast<double>(std::max<int64_t>(width_um, 0)) * 0.5;
    if (p.size() == 1) add_segment(p[0], p[0], hw, r);
    for (std::size_t k = 1; k < p.size(); ++k) add_segment(p[k - 1], p[k], hw, r);
}

CoverageExtent layer_extent(const lo::Layer& layer, int64_t r) {
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) extent.add_path(tp.path, tp.width_um, r);
    return extent;
}

Cell cell_of(Point p, int64_t r) { return Cell{numeric::floor_div(p.x, r), numeric::floor_div(p.y, r)}; }

}  // namespace vesk
