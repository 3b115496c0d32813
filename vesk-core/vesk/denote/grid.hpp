// The grid as the rasteriser sees it before any cell is tested: boxes of cell indices,
// where a batch of beads can put cells and how many at least, and the ceiling a layer's
// cells must stay below (checked before any work).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "vesk/ir/lo.hpp"
#include "vesk/ir/occupancy.hpp"
#include "vesk/support/budget.hpp"
#include "vesk/support/numeric.hpp"

namespace vesk {

// Half of sqrt(2): r times it is half a cell diagonal, the cover radius of a zero width.
inline constexpr double kHalfDiagonal = 0.7071067811865476;

// Number of indices lo..hi (hi >= lo), saturated.
inline uint64_t index_span(int64_t lo, int64_t hi) {
    const uint64_t d = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    return d == std::numeric_limits<uint64_t>::max() ? d : d + 1;
}

// Inclusive box of cell indices; empty when i0 > i1 or j0 > j1.
struct CellBox {
    int64_t i0 = 0, i1 = -1, j0 = 0, j1 = -1;
    bool empty() const noexcept { return i0 > i1 || j0 > j1; }
    // Number of cells, saturated to 2^64 - 1.
    uint64_t area() const noexcept;
    void unite(const CellBox& b) noexcept;
    bool contains(const CellBox& b) const noexcept {
        return b.i0 >= i0 && b.i1 <= i1 && b.j0 >= j0 && b.j1 <= j1;
    }
};

// Cover radius g of the segment a-b with half-width hw and its index box (the cells whose
// centres can lie within g); false when it cannot cover anything. r must be >= 1.
[[gnu::always_inline]] inline bool segment_cover(Point a, Point b, double hw, int64_t r, double& g, CellBox& box) {
    using numeric::floor_div;
    using numeric::saturating_add;
    using numeric::saturating_sub;
    g = hw + kHalfDiagonal * static_cast<double>(r);
    // NaN: no distance satisfies g2 >= d2.
    if (std::isnan(g)) return false;
    const int64_t L = numeric::saturating_i64(std::ceil(g), 0);
    box.i0 = floor_div(saturating_sub(std::min(a.x, b.x), L), r);
    box.i1 = floor_div(saturating_add(std::max(a.x, b.x), L), r);
    box.j0 = floor_div(saturating_sub(std::min(a.y, b.y), L), r);
    box.j1 = floor_div(saturating_add(std::max(a.y, b.y), L), r);
    return !box.empty();
}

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

// The extent of a layer's extruding toolpaths.
CoverageExtent layer_extent(const lo::Layer& layer, int64_t r);

// Most cells one layer's cell set may hold: 2^30, and no more than the memory budget's
// limit holds at 16 bytes a cell. A layer whose lower bound (CoverageExtent::min_cells)
// exceeds it cannot succeed and is refused with budget::Exhausted before anything is
// rasterised.
uint64_t max_cells_per_layer();

// The cell holding a point (floor division of each coordinate); r must be >= 1.
Cell cell_of(Point p, int64_t r);

// A layer's position in its plan, where none is known.
inline constexpr std::size_t kNoLayerIndex = static_cast<std::size_t>(-1);

// How the budget names a layer (by its position `index` when known) in a refusal.
budget::Subject layer_subject(const lo::Layer& layer, std::size_t index, int64_t r);

// Throws budget::Exhausted naming `subject` when the extent's lower bound on cells is past
// the ceiling: more cells than a layer may hold, or than the memory budget could hold even
// alone.
void refuse_beyond_ceiling(const CoverageExtent& e, const budget::Subject& subject);
// The same for a whole layer, with a closer bound when its cell tests alone could outgrow
// the budget.
void refuse_layer_beyond_ceiling(const lo::Layer& layer, int64_t r, const CoverageExtent& e,
                                 const budget::Subject& subject);

}  // namespace vesk
