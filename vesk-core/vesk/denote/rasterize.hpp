// The rasteriser, the one coverage rule: a bead of width w covers every cell whose centre
// (i*r + r/2, j*r + r/2) lies within w/2 plus half a cell diagonal of its centreline.
// Every consumer of cells goes through rasterize_segment / rasterize_path.
#pragma once
#include <cstdint>

#include "vesk/denote/accumulator.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

// Adds the cells covered by the segment a-b with half-width hw; r must be >= 1.
// Throws budget::Exhausted at once when the cover is too wide for any cell set to hold
// (2^30 cells across).
void rasterize_segment(CellAccumulator& out, Point a, Point b, double hw, int64_t r);
// Adds the cells covered by a path of the given width (negative counts as 0); r >= 1.
void rasterize_path(CellAccumulator& out, const Polyline& path, int64_t width_um, int64_t r);

}  // namespace vesk
