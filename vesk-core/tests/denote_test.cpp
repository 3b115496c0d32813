/*
 * Checks how toolpaths become sets of grid cells, mainly against reference_segment, a slow scan
 * that applies the coverage rule to every cell of a box. expect_all_agree sends a segment through
 * the accumulator with different announced extents and with its ends swapped, and wants the same
 * ordered cells from all. Paths, layers, deposits and heights are then checked as unions or counts
 * of such results, and the JSON text against the generic writer. An accumulator is filled by
 * adding or rasterising, emptied by take, and may then be used again. The last test covers the
 * thread pool.
 */
#include "vesk/denote/denote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>

#include "vesk/ir/occupancy_json.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

// Found by argument-dependent lookup, so it has to be in Cell's own namespace and not in the
// unnamed one. Without it a failed comparison would print raw bytes.
void PrintTo(const Cell& c, std::ostream* os) { *os << "(" << c.i << ", " << c.j << ")"; }

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

lo::Toolpath extrude(std::initializer_list<Point> pts, int64_t width) {
    lo::Toolpath t;
    t.kind = SegmentKind::extrude(RegionKind::Infill);
    t.path.points = pts;
    t.width_um = width;
    return t;
}

lo::Toolpath travel(std::initializer_list<Point> pts) {
    lo::Toolpath t;
    t.kind = SegmentKind::travel();
    t.path.points = pts;
    // A real width, so that a rasteriser which ignored the kind would add cells and be noticed.
    t.width_um = 400;
    return t;
}

// The coverage rule written as plainly as possible: every cell of the index box is
// tested, with the box computed in 128-bit arithmetic and clamped at the end.
using I128 = __int128;

// Near the ends of int64_t a coordinate plus the reach needs 65 bits; the sum is formed in 128 and
// cut here, so kMax + 5 becomes kMax.
int64_t clamp64(I128 v) { return v > kMax ? kMax : v < kMin ? kMin : static_cast<int64_t>(v); }

// C++ division truncates towards zero, which would put -1 with r = 200 into cell 0. With a
// remainder and a negative a the quotient drops by one, to -1, while -200 stays at -1. r must be
// positive.
I128 floor_div128(I128 a, I128 r) {
    I128 q = a / r;
    return (a % r != 0 && a < 0) ? q - 1 : q;
}

CellSet reference_segment(Point a, Point b, double hw, int64_t r) {
    // A cell is covered when its centre is within g of the segment: the half-width plus half the
    // cell's diagonal. With r = 200 and no width, g is about 141.42, just enough for a centre at
    // (100, 100) to be covered from the origin.
    const double g = hw + 0.7071067811865476 * static_cast<double>(r);
    const double g2 = g * g;
    const double cg = std::ceil(g);
    // Casting a NaN or an out-of-range double is undefined, so those values are replaced before
    // the cast: NaN by 0, the rest by the nearest limit.
    const int64_t L = std::isnan(cg) ? 0 : cg >= 0x1p63 ? kMax : cg <= -0x1p63 ? kMin : static_cast<int64_t>(cg);
    const int64_t lox = clamp64(I128{std::min(a.x, b.x)} - L), hix = clamp64(I128{std::max(a.x, b.x)} + L);
    const int64_t loy = clamp64(I128{std::min(a.y, b.y)} - L), hiy = clamp64(I128{std::max(a.y, b.y)} + L);
    const I128 i0 = floor_div128(lox, r), i1 = floor_div128(hix, r);
    const I128 j0 = floor_div128(loy, r), j1 = floor_div128(hiy, r);
    // The arithmetic starts from the smaller endpoint, by x and then y, so a segment and its
    // reverse round alike and cover the same cells.
    const bool a_first = a.x < b.x || (a.x == b.x && a.y <= b.y);
    const Point S = a_first ? a : b, T = a_first ? b : a;
    const double sx = static_cast<double>(S.x), sy = static_cast<double>(S.y);
    const double dx = static_cast<double>(T.x) - sx, dy = static_cast<double>(T.y) - sy;
    // The squared length. It is zero for a dot, which takes the branch without the division below.
    const double B = dy * dy + dx * dx;
    // r / 2 is an integer division: centres sit at offset 2 for r = 5, and on the integers
    // themselves for r = 1.
    const double rd = static_cast<double>(r), hd = static_cast<double>(r / 2);
    CellSet out;
    // The counters are 128 bits wide because i1 can be kMax, and stepping a 64-bit counter past it
    // would overflow.
    for (I128 i = i0; i <= i1; ++i) {
        for (I128 j = j0; j <= j1; ++j) {
            const double X = static_cast<double>(static_cast<int64_t>(i)) * rd + hd;
            const double Y = static_cast<double>(static_cast<int64_t>(j)) * rd + hd;
            double d2;
            if (B != 0) {
                // t is the foot of the perpendicular as a fraction of the segment. Held to 0..1,
                // it gives the nearest point on the segment, which makes the ends round.
                double t = ((X - sx) * dx + (Y - sy) * dy) / B;
                t = std::max(t, 0.0);
                t = std::min(t, 1.0);
                const double px = dx * t + sx, py = t * dy + sy;
                // The grouping of these operations is part of the rule: another order may round
                // differently and flip a cell that lies exactly on the edge.
                d2 = (Y - py) * (Y - py) + (X - px) * (X - px);
            } else {
                d2 = (X - sx) * (X - sx) + (Y - sy) * (Y - sy);
            }
            // Equality counts as covered. A NaN on either side makes the comparison false, so
            // nothing is covered then.
            if (g2 >= d2) out.push_back(Cell{static_cast<int64_t>(i), static_cast<int64_t>(j)});
        }
    }
    return out;  // i-major loops: already in cell order
}

// Box area of the reference scan, to keep random cases affordable.
double box_area(Point a, Point b, double hw, int64_t r) {
    const double g = hw + 0.7071067811865476 * static_cast<double>(r);
    // Cells per axis, with 2 to spare for rounding outwards: length 1000, r = 200 and no width
    // give (1000 + 282.8) / 200 + 2, about 8.4. Doubles keep far coordinates from overflowing.
    const double w = (std::fabs(static_cast<double>(a.x) - static_cast<double>(b.x)) + 2 * g) / r + 2;
    const double h = (std::fabs(static_cast<double>(a.y) - static_cast<double>(b.y)) + 2 * g) / r + 2;
    return w * h;
}

// Announces no extent, so the accumulator picks its own structure.
CellSet fresh(Point a, Point b, double hw, int64_t r) {
    CellAccumulator acc;
    rasterize_segment(acc, a, b, hw, r);
    return acc.take();
}

// Forces the sorted-list structure: an empty announced extent gives no bitmap.
CellSet listed(Point a, Point b, double hw, int64_t r) {
    CellAccumulator acc;
    acc.expect(CoverageExtent{});
    rasterize_segment(acc, a, b, hw, r);
    return acc.take();
}

// A bitmap over a box larger than the segment's.
CellSet bitmapped(Point a, Point b, double hw, int64_t r) {
    CoverageExtent e;
    e.add_segment(a, b, hw, r);
    // Growing the box moves its origin off the segment's own, so positions inside the bitmap
    // cannot come out right by luck. The guards keep the growth from overflowing near the ends of
    // int64_t.
    if (e.box.i0 > kMin + 3) e.box.i0 -= 3;
    if (e.box.j1 < kMax - 70) e.box.j1 += 70;
    e.candidates = 1e12;
    CellAccumulator acc;
    acc.expect(e);
    rasterize_segment(acc, a, b, hw, r);
    return acc.take();
}

void expect_all_agree(Point a, Point b, double hw, int64_t r) {
    // The cases are random, so the trace is what tells a reader which input failed.
    SCOPED_TRACE(testing::Message() << "a=(" << a.x << "," << a.y << ") b=(" << b.x << "," << b.y
                                    << ") hw=" << hw << " r=" << r);
    // One reference result serves all four comparisons. A failed ASSERT returns from this helper
    // only, and the calling loop goes on with its next case.
    const CellSet want = reference_segment(a, b, hw, r);
    ASSERT_EQ(fresh(a, b, hw, r), want);
    ASSERT_EQ(listed(a, b, hw, r), want);
    ASSERT_EQ(bitmapped(a, b, hw, r), want);
    // Swapped ends must give the same cells, in the same order.
    ASSERT_EQ(fresh(b, a, hw, r), want);
}

TEST(RasterizeSegment, NarrowingMatchesPlainScanOnRandomSegments) {
    // A fixed seed, so a failure comes back on the next run.
    std::mt19937_64 rng(12345);
    // Odd and even values side by side, since r / 2 drops a half for odd ones.
    const int64_t resolutions[] = {1, 2, 3, 5, 7, 50, 199, 200, 201, 999};
    // Both bounds are included, so uni(0, 9) can pick any of the ten resolutions.
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    int tested = 0;
    while (tested < 6000) {
        const int64_t r = resolutions[uni(0, 9)];
        // Centre far from the origin in some cases, to exercise rounding of large coordinates.
        const int64_t offsets[] = {0, -3 * r, uni(-1'000'000, 1'000'000), int64_t{1} << 40,
                                   -(int64_t{1} << 47) + 17, (int64_t{1} << 48) * 3 + 5};
        const int64_t base = offsets[uni(0, 5)];
        // The endpoints lie up to 40 cells from the base on each axis.
        const int64_t reach = r * uni(1, 40);
        Point a{base + uni(-reach, reach), base + uni(-reach, reach)};
        Point b{base + uni(-reach, reach), base + uni(-reach, reach)};
        switch (uni(0, 5)) {
            case 0: b = a; break;                    // a dot
            case 1: b.y = a.y + uni(-2, 2); break;   // nearly horizontal
            case 2: b.x = a.x + uni(-2, 2); break;   // nearly vertical
            case 3:                                  // on the half grid: exact ties
                // a goes to a cell centre in x and a cell border in y, b the other way round: with
                // r = 200, a = (450, 450) becomes (500, 400) and b = (450, 450) becomes (400,
                // 500).
                a = {a.x / r * r + r / 2, a.y / r * r};
                b = {b.x / r * r, b.y / r * r + r / 2};
                break;
            default: break;
        }
        // Zero is listed twice, so two draws in five have no width.
        const double widths[] = {0.0, 0.0, 0.5 * static_cast<double>(uni(0, 3 * r)),
                                 0.5 * static_cast<double>(uni(0, 20 * r)), static_cast<double>(r) * 0.5};
        const double hw = widths[uni(0, 4)];
        // A case that is too large is drawn again without being counted, so the loop still tests
        // 6000 segments.
        if (box_area(a, b, hw, r) > 40000) continue;
        expect_all_agree(a, b, hw, r);
        ++tested;
    }
}

TEST(RasterizeSegment, LongThinSegmentsMatchPlainScan) {
    // Long, shallow segments: the band of a row is wide and computed from a steep slope.
    // Far from the origin (2^41 um and beyond, fine grids) a fixed margin of one column
    // around the band is not enough to absorb rounding; the narrowing must still be exact.
    std::mt19937_64 rng(99);
    const int64_t offsets[] = {0, -50'000, (int64_t{1} << 41) + 12345, -(int64_t{1} << 45) - 999,
                               (int64_t{1} << 50) + 3};
    for (int n = 0; n < 400; ++n) {
        // One case in four uses r from 1 to 9, the others 1 to 3, where rounding is large compared
        // with a cell.
        const int64_t r = 1 + static_cast<int64_t>(rng() % (n % 4 == 0 ? 9 : 3));
        const int64_t base = offsets[rng() % 5];
        const int64_t x0 = base + static_cast<int64_t>(rng() % 1000);
        const int64_t y0 = base + static_cast<int64_t>(rng() % 1000);
        const int64_t len = static_cast<int64_t>(rng() % 60000) + 100;
        // The cast comes before the subtraction; in unsigned arithmetic a draw of 0 would wrap
        // instead of giving -3.
        const int64_t rise = static_cast<int64_t>(rng() % 7) - 3;
        const Point a{x0, y0};
        // Odd cases run along x with a slight rise, even ones down y with a slight drift, so both
        // axes get a long side.
        const Point b = (n % 2) ? Point{x0 + len, y0 + rise} : Point{x0 + rise, y0 - len};
        // Half-widths of 0, 0.5, 1 or 1.5 cells keep the band thin.
        expect_all_agree(a, b, static_cast<double>(rng() % 4) * 0.5 * static_cast<double>(r), r);
    }
}

TEST(RasterizeSegment, WideBeadsMatchPlainScan) {
    // Beads many cells wide: most of a row lies well inside the cover and is set without
    // the distance test; the cells at its edges, near the ends and in the end caps still
    // follow the rule exactly. Angles from axis-parallel to steep, far offsets (where
    // column bounds round), ties on the half grid, and points.
    std::mt19937_64 rng(2024);
    auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    const int64_t resolutions[] = {1, 2, 5, 7, 50, 200, 201};
    int tested = 0;
    while (tested < 3000) {
        const int64_t r = resolutions[uni(0, 6)];
        // Two offsets scale with r, so the cell indices stay near 2^29 and 2^30 whatever the
        // resolution.
        const int64_t offsets[] = {0, -7 * r - 3, uni(-1'000'000, 1'000'000), (int64_t{1} << 29) * r + 11,
                                   -(int64_t{1} << 30) * r - 5, int64_t{1} << 44, -(int64_t{1} << 49) + 1};
        const int64_t base = offsets[uni(0, 6)];
        const int64_t reach = r * uni(1, 30);
        Point a{base + uni(-reach, reach), base + uni(-reach, reach)};
        Point b{base + uni(-reach, reach), base + uni(-reach, reach)};
        switch (uni(0, 6)) {
            case 0: b = a; break;
            case 1: b.y = a.y; break;
            case 2: b.x = a.x; break;
            case 3: b.y = a.y + uni(-3, 3); break;
            case 4:
                // a lands on a cell centre and b half a cell off one in y, which puts centres at
                // exact distances from the ends.
                a = {a.x / r * r + r / 2, a.y / r * r + r / 2};
                b = {b.x / r * r + r / 2, b.y / r * r};
                break;
            default: break;
        }
        // Half-widths from 4 to 25 cells, some landing exactly on a cell centre.
        const double hw = uni(0, 3) == 0 ? static_cast<double>(r * uni(4, 25))
                                         : 0.5 * static_cast<double>(uni(8 * r, 50 * r));
        // The limit is higher than for the narrow segments, as the width alone already fills a
        // large box.
        if (box_area(a, b, hw, r) > 60000) continue;
        expect_all_agree(a, b, hw, r);
        ++tested;
    }
}

TEST(RasterizeSegment, ExtremeCoordinatesMatchPlainScanAndSaturate) {
    struct Case { Point a, b; double hw; int64_t r; };
    // Coordinates at both ends of int64_t, and cells so large that the reach saturates. With
    // half-width 4.6e18 and r = kMax, g is about 1.1e19, past 2^63. The box is clamped, yet its
    // indices run only from -1 to 1, so the plain scan stays cheap.
    const Case cases[] = {
        {{kMax, kMax}, {kMax, kMax}, 0.0, 1},
        {{kMin, kMin}, {kMin, kMin}, 0.0, 1},
        {{kMin, kMax}, {kMin + 3, kMax - 2}, 1.5, 1},
        {{kMax - 5, kMin + 5}, {kMax, kMin}, 0.0, 2},
        {{kMax, 0}, {kMax - 1000, 10}, 10.0, 97},
        {{kMin, kMin}, {kMin + 1000, kMin + 999}, 3.0, 200},
        {{0, 0}, {0, 0}, 4.6e18, kMax},
        {{kMin, kMin}, {kMax, kMax}, 0.0, kMax},
        {{kMin, kMax}, {kMax, kMin}, 1e18, kMax / 3},
        {{-(int64_t{1} << 53) - 7, 1}, {-(int64_t{1} << 53) + 9, 3}, 2.0, 1},
        {{(int64_t{1} << 60) + 1, 5}, {(int64_t{1} << 60) + 400, -40}, 30.0, 3},
    };
    for (const auto& c : cases) expect_all_agree(c.a, c.b, c.hw, c.r);
}

TEST(RasterizeSegment, UnrepresentableCoverFailsAtOnce) {
    // A cover disc 2^30 cells across holds more cells than any set can: out of memory,
    // reported before any work is done.
    CellAccumulator acc;
    EXPECT_THROW(rasterize_segment(acc, {0, 0}, {0, 0}, 0x1p30 * 200, 200), std::bad_alloc);
    EXPECT_THROW(rasterize_segment(acc, {0, 0}, {5, 5}, INFINITY, 7), std::bad_alloc);
    lo::Program p;
    // The widest bead there is, given as a plan: both denotations have to pass the refusal on.
    p.layers.push_back({0, {extrude({{0, 0}}, kMax)}});
    EXPECT_THROW(denote(p, 200), std::bad_alloc);
    EXPECT_THROW(denote_deposit(p, 200), std::bad_alloc);
    // Both refused segments failed before adding a cell, so the accumulator is still empty.
    EXPECT_TRUE(acc.take().empty());
}

TEST(RasterizeSegment, OddInputsCoverNothingOrFollowTheRule) {
    // NaN half-width: no distance satisfies the test.
    EXPECT_TRUE(fresh({0, 0}, {100, 0}, std::nan(""), 200).empty());
    // A negative half-width shrinks the box; the rule still decides cell by cell.
    expect_all_agree({0, 0}, {2000, 500}, -150.0, 200);
    // Here g is about -858.6, and its square is positive again. The box decides: in y it would run
    // from 858 down to -358, so it holds no cell.
    expect_all_agree({0, 0}, {2000, 500}, -1000.0, 200);
}

// Known cells of simple shapes (r = 200 unless given).
struct ExactCase {
    const char* name;
    std::vector<Point> path;
    int64_t width;
    int64_t r;
    CellSet cells;
};

// Both bounds are included. i is the outer loop, so the result is already in cell order and can be
// compared directly.
CellSet rect(int64_t i0, int64_t i1, int64_t j0, int64_t j1) {
    CellSet s;
    for (int64_t i = i0; i <= i1; ++i)
        for (int64_t j = j0; j <= j1; ++j) s.push_back({i, j});
    return s;
}

// Restores order and drops cells found in both sets, so the inputs may overlap and need not be
// sorted.
CellSet united(CellSet a, const CellSet& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

TEST(RasterizePath, ExactCells) {
    // The origin is the common corner of these four cells, and their centres, at 100 on each axis,
    // are equally far from it.
    const CellSet four{{-1, -1}, {-1, 0}, {0, -1}, {0, 0}};
    // Wide line, r = 200: g is about 341.4. Rows -1 and 0 have centres 100 from the line and reach
    // about 326 past its ends, so x centres from -300 to 1300, columns -2 to 6. Rows -2 and 1 are
    // 300 away and reach about 163, so centres from -100 to 1100, columns -1 to 5.
    const ExactCase cases[] = {
        {"dot at origin touches four cells at equality", {{0, 0}}, 0, 200, four},
        {"dot just below the origin", {{-1, -1}}, 0, 200, {{-1, -1}}},
        {"dot at a cell centre", {{100, 100}}, 0, 200, {{0, 0}}},
        {"repeated point is a dot", {{0, 0}, {0, 0}}, 0, 200, four},
        {"negative width is zero", {{0, 0}}, -50, 200, four},
        {"no points", {}, 400, 200, {}},
        {"1 mm line, width 0", {{0, 0}, {1000, 0}}, 0, 200, rect(-1, 5, -1, 0)},
        {"1 mm line, width 400", {{0, 0}, {1000, 0}}, 400, 200,
         united(united(rect(-1, 5, -2, -2), rect(-1, 5, 1, 1)), rect(-2, 6, -1, 0))},
        {"resolution 1: centres on the integers", {{0, 0}}, 0, 1, {{0, 0}}},
        {"odd resolution: centre offset 2", {{2, 2}}, 0, 5, {{0, 0}}},
        {"odd resolution, width 2: all four cells within 4.54", {{5, 5}}, 2, 5,
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CellAccumulator acc;
        // Takes the full width, whereas rasterize_segment takes half of it.
        rasterize_path(acc, Polyline{c.path}, c.width, c.r);
        EXPECT_EQ(acc.take(), c.cells);
    }
    EXPECT_EQ(rect(-1, 5, -1, 0).size(), 14u);
    // Two rows of 7 cells and two of 9 make 32.
    EXPECT_EQ(united(united(rect(-1, 5, -2, -2), rect(-1, 5, 1, 1)), rect(-2, 6, -1, 0)).size(), 32u);
}

TEST(RasterizePath, IsTheUnionOfItsSegmentsInEitherDirection) {
    std::mt19937_64 rng(7);
    for (int n = 0; n < 200; ++n) {
        Polyline p;
        // Zero to seven points, so empty paths and single dots turn up as well.
        const std::size_t len = rng() % 8;
        for (std::size_t k = 0; k < len; ++k)
            p.points.push_back({static_cast<int64_t>(rng() % 6000) - 3000, static_cast<int64_t>(rng() % 6000) - 3000});
        // Widths start at -100; the next lines treat those below zero as zero, as the path
        // rasteriser must.
        const int64_t w = static_cast<int64_t>(rng() % 900) - 100;
        const int64_t r = 1 + static_cast<int64_t>(rng() % 250);
        CellSet want;
        const double hw = static_cast<double>(std::max<int64_t>(w, 0)) * 0.5;
        // A single point has no segment, so it is scanned as one that starts and ends in the same
        // place.
        if (len == 1) want = reference_segment(p.points[0], p.points[0], hw, r);
        for (std::size_t k = 1; k < len; ++k)
            want = united(want, reference_segment(p.points[k - 1], p.points[k], hw, r));
        CellAccumulator acc;
        rasterize_path(acc, p, w, r);
        EXPECT_EQ(acc.take(), want);
        std::reverse(p.points.begin(), p.points.end());
        rasterize_path(acc, p, w, r);  // the taken accumulator is fresh again
        EXPECT_EQ(acc.take(), want);
    }
}

// The bound that refuses impossible requests must never exceed what a segment covers.
TEST(CoverageExtent, MinCellsNeverExceedsTheCoveredCells) {
    std::mt19937_64 rng(11);
    for (int k = 0; k < 3000; ++k) {
        const int64_t r = 1 + static_cast<int64_t>(rng() % 300);
        const int64_t reach = static_cast<int64_t>(rng() % 40) * r + static_cast<int64_t>(rng() % 97);
        const Point a{static_cast<int64_t>(rng() % 20001) - 10000, static_cast<int64_t>(rng() % 20001) - 10000};
        // Every direction, axis-parallel and diagonal ones included.
        const int pick = static_cast<int>(rng() % 4);
        // pick 1 is vertical, 2 horizontal, 3 diagonal with dy = dx, and 0 free. The modulus is at
        // least 1, so a reach of 0 is allowed.
        const int64_t dx = pick == 1 ? 0 : static_cast<int64_t>(rng() % (2 * reach + 1)) - reach;
        const int64_t dy = pick == 2 ? 0 : pick == 3 ? dx : static_cast<int64_t>(rng() % (2 * reach + 1)) - reach;
        const Point b{a.x + dx, a.y + dy};
        // Half-widths from 0 to 10 cells in steps of half a micrometre.
        const double hw = static_cast<double>(rng() % (20 * static_cast<uint64_t>(r) + 1)) * 0.5;
        CoverageExtent e;
        e.add_segment(a, b, hw, r);
        CellAccumulator acc;
        rasterize_segment(acc, a, b, hw, r);
        const double got = static_cast<double>(acc.take().size());
        // A bound above the true count would refuse layers that fit.
        ASSERT_LE(e.min_cells, got) << "a " << a.x << "," << a.y << " b " << b.x << "," << b.y << " hw " << hw << " r " << r;
        // And it is not idle: long wide beads are bounded within a small factor.
        if (e.min_cells > 1000) {
            // A bound of zero would pass the check above, so large covers must also reach a
            // quarter of the true count.
            EXPECT_GE(e.min_cells * 4, got);
        }
    }
}

TEST(Denote, RefusesALayerPastTheCeilingBeforeRasterising) {
    lo::Layer layer;
    layer.z_um = 200;
    // A diagonal of 2^40 um on each axis, 400 wide, covers hundreds of trillions of cells at 1 um.
    layer.toolpaths.push_back(extrude({{0, 0}, {int64_t{1} << 40, int64_t{1} << 40}}, 400));
    EXPECT_THROW(denote_layer(layer, 1), std::bad_alloc);
    // The scratch is fine afterwards.
    layer.toolpaths[0] = extrude({{0, 0}, {1000, 0}}, 0);
    // The same thread, and so the same scratch, now handles the 1 mm line of width 0: 7 columns by
    // 2 rows.
    EXPECT_EQ(denote_layer(layer, 200).cells.size(), 14u);
    EXPECT_GE(max_cells_per_layer(), uint64_t{1} << 20);
    EXPECT_LE(max_cells_per_layer(), uint64_t{1} << 30);
}

// Layers of very different shapes in a row on one thread reuse the same scratch; each
// must come out as a fresh accumulator would give it.
TEST(Denote, ScratchReuseAcrossLayersMatchesFreshAccumulators) {
    std::mt19937_64 rng(5);
    for (int k = 0; k < 60; ++k) {
        lo::Layer layer;
        layer.z_um = k;
        // Every third layer is spread over 50 m, the others over 20 mm, so sparse and dense layers
        // follow one another on the same scratch.
        const int64_t spread = k % 3 == 0 ? 50'000'000 : 20'000;
        for (int t = 0; t < 4; ++t) {
            const Point a{static_cast<int64_t>(rng() % spread), static_cast<int64_t>(rng() % spread)};
            const Point b{a.x + static_cast<int64_t>(rng() % 9000) - 4500, a.y + static_cast<int64_t>(rng() % 9000) - 4500};
            layer.toolpaths.push_back(extrude({a, b}, static_cast<int64_t>(rng() % 1200)));
        }
        const int64_t r = k % 2 ? 50 : 200;
        CellSet want;
        for (const auto& tp : layer.toolpaths) {
            CellAccumulator acc;  // per path, then united: no shared scratch involved
            rasterize_path(acc, tp.path, tp.width_um, r);
            CellSet cells = acc.take(), merged;
            // set_union needs both inputs in order, which take guarantees and each merge keeps.
            std::set_union(want.begin(), want.end(), cells.begin(), cells.end(), std::back_inserter(merged));
            want.swap(merged);
        }
        EXPECT_EQ(denote_layer(layer, r).cells, want);
        CellSet streamed;
        // The chunks must arrive in cell order and without overlap, because they are joined
        // without sorting.
        denote_layer_chunks(layer, r, [&](const Cell* c, std::size_t n) { streamed.insert(streamed.end(), c, c + n); });
        EXPECT_EQ(streamed, want);
    }
}

// The streamed comparison against a built set, over layers of several chunks, against
// sets that are longer, shorter, or differ only past the first chunk, and over the list
// path of a sparse layer: the verdict is always that of comparing the built sets.
TEST(Denote, LayerEqualsAgreesWithComparingTheSets) {
    const int64_t r = 50;
    const lo::Layer wide{200, {extrude({{0, 0}, {30'000, 0}}, 1000)}};  // some 12,000 cells
    // Guards the premise that the bar spans more than one chunk.
    ASSERT_GT(denote_layer(wide, r).cells.size(), 8192u);
    // The dot's cells sort after the bar's, so `wide` is a strict prefix of this layer and the
    // difference shows only at the very end.
    const lo::Layer dot_after{200, {extrude({{0, 0}, {30'000, 0}}, 1000), extrude({{90'000, 0}}, 0)}};
    // Here the extra cells sort first, and the comparison fails at the start.
    const lo::Layer dot_before{200, {extrude({{0, 0}, {30'000, 0}}, 1000), extrude({{-90'000, 0}}, 0)}};
    const lo::Layer shorter{200, {extrude({{0, 0}, {29'950, 0}}, 1000)}};
    const lo::Layer shifted_end{200, {extrude({{0, 0}, {30'000, 50}}, 1000)}};
    const lo::Layer empty{200, {}};
    // Two dots 2^63 um apart; in far_moved only the second one shifts, so the sets agree in their
    // first cells.
    const lo::Layer far_apart{0, {extrude({{-(int64_t{1} << 62), 7}}, 0), extrude({{int64_t{1} << 62, -7}}, 0)}};
    const lo::Layer far_moved{0, {extrude({{-(int64_t{1} << 62), 7}}, 0), extrude({{int64_t{1} << 62, 500}}, 0)}};
    const std::vector<const lo::Layer*> layers = {&wide,  &dot_after, &dot_before, &shorter,
                                                  &shifted_end, &empty, &far_apart, &far_moved};
    for (std::size_t w = 0; w < layers.size(); ++w) {
        // All 64 ordered pairs are tried, so each layer serves both as the streamed side and as
        // the built set.
        const CellSet cells = denote_layer(*layers[w], r).cells;
        for (std::size_t g = 0; g < layers.size(); ++g)
            EXPECT_EQ(denote_layer_equals(*layers[g], r, cells), denote_layer(*layers[g], r).cells == cells)
                << "layer " << g << " against " << w;
    }
    // Every pair differs but for a layer with itself.
    for (std::size_t w = 0; w < layers.size(); ++w)
        for (std::size_t g = w + 1; g < layers.size(); ++g)
            EXPECT_NE(denote_layer(*layers[g], r).cells, denote_layer(*layers[w], r).cells) << g << ", " << w;
}

TEST(CellAccumulator, StructuresAgreeIncludingCellsOutsideTheAnnouncedBox) {
    std::mt19937_64 rng(3);
    CellSet cells;
    // 20,000 draws from 150 * 150 = 22,500 cells, dense and with many repeats.
    for (int k = 0; k < 20000; ++k)
        cells.push_back({static_cast<int64_t>(rng() % 150) - 75, static_cast<int64_t>(rng() % 150) - 75});
    // Two cells at opposite corners of the index range stretch the box beyond any bitmap, so they
    // have to be kept apart from the dense part.
    cells.push_back({kMin, kMax});
    cells.push_back({kMax, kMin});
    CellSet want = cells;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());

    CellAccumulator plain;  // list, then the bitmap pass on take (dense, many cells)
    for (const Cell& c : cells) plain.add(c);
    EXPECT_EQ(plain.take(), want);
    // take leaves the accumulator empty and ready for new cells.
    EXPECT_TRUE(plain.empty());

    CoverageExtent e;
    // Covers the middle 41 by 41 cells of a field of 150 by 150, so many cells fall on either side
    // of its edge.
    e.box = {-20, 20, -20, 20};
    CellAccumulator boxed;  // bitmap for the centre, list for the rest
    boxed.expect(e);
    for (const Cell& c : cells) boxed.add(c);
    EXPECT_FALSE(boxed.empty());
    // The bitmap's cells lie between listed ones in cell order, so take has to merge the two and
    // not just append.
    EXPECT_EQ(boxed.take(), want);

    CellAccumulator sparse;  // two far corners: sorting, never a bitmap
    sparse.add_all({{kMax, kMax}, {0, 0}});
    sparse.add_all({{kMin, kMin}, {0, 0}});
    // {0, 0} came in with both batches and must come out once.
    EXPECT_EQ(sparse.take(), (CellSet{{kMin, kMin}, {0, 0}, {kMax, kMax}}));
}

// Four layers at two heights: 200 occurs twice with beads, 400 once with travel alone and once
// with nothing. Tests below rely on these positions.
lo::Program sample_plan() {
    lo::Program p;
    p.layers.push_back({200, {extrude({{0, 0}, {1000, 0}}, 400), travel({{0, 0}, {5000, 5000}}),
                              extrude({{500, -300}, {500, 300}}, 0)}});
    p.layers.push_back({400, {travel({{0, 0}, {100, 100}})}});
    p.layers.push_back({200, {extrude({{-2000, 5}}, 100)}});
    p.layers.push_back({400, {}});
    return p;
}

TEST(Denote, LayersInPlanOrderWithEffectiveResolution) {
    const lo::Program p = sample_plan();
    // Resolutions below 1 count as 1, and each layer records that effective value instead of the
    // one asked for.
    for (int64_t r : {-5, 0, 1, 150}) {
        const Occupancy occ = denote(p, r);
        ASSERT_EQ(occ.size(), 4u);
        const int64_t eff = std::max<int64_t>(r, 1);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(occ[i].z_um, p.layers[i].z_um);
            EXPECT_EQ(occ[i].resolution_um, eff);
            // The plan-wide call must match a call per layer in height, resolution and cells.
            EXPECT_EQ(occ[i], denote_layer(p.layers[i], r));
        }
        EXPECT_TRUE(occ[1].cells.empty());
        EXPECT_TRUE(occ[3].cells.empty());
        CellAccumulator acc;
        // Toolpaths 0 and 2 are the beads; number 1 is a travel and must leave no trace in the
        // cells.
        rasterize_path(acc, p.layers[0].toolpaths[0].path, 400, eff);
        rasterize_path(acc, p.layers[0].toolpaths[2].path, 0, eff);
        EXPECT_EQ(occ[0].cells, acc.take());
    }
    EXPECT_EQ(denote(p, 0), denote(p, 1));
    EXPECT_TRUE(denote(lo::Program{}, 200).empty());
}

TEST(Denote, SparseLayerOverAHugeBoxUsesTheList) {
    // Two dots a light year apart: the layer's box is far too big for a bitmap.
    lo::Layer layer{0, {extrude({{-(int64_t{1} << 62), 7}}, 0), extrude({{int64_t{1} << 62, -7}}, 0)}};
    // At 1 um the box is about 2^63 columns wide, a span that does not even fit in int64_t.
    const LayerOccupancy occ = denote_layer(layer, 1);
    CellSet want = united(reference_segment({-(int64_t{1} << 62), 7}, {-(int64_t{1} << 62), 7}, 0, 1),
                          reference_segment({int64_t{1} << 62, -7}, {int64_t{1} << 62, -7}, 0, 1));
    EXPECT_EQ(occ.cells, want);
}

TEST(DenoteDeposit, CountsToolpathsPerCellAndKeysMatchOccupancy) {
    lo::Program p = sample_plan();
    // A toolpath that crosses its own cells counts once; another one over them adds one.
    p.layers[0].toolpaths.push_back(extrude({{0, 0}, {1000, 0}, {0, 0}}, 400));
    // A sparse layer (far-apart dots) takes the sorting route.
    p.layers.push_back({600, {extrude({{0, 0}}, 0), extrude({{int64_t{1} << 50, 0}}, 0), extrude({{0, 0}}, 0)}});
    // The layer just added has index 4; the bead added to layer 0 runs out and back over itself.
    const Deposit dep = denote_deposit(p, 200);
    const Occupancy occ = denote(p, 200);
    ASSERT_EQ(dep.size(), p.layers.size());
    for (std::size_t i = 0; i < dep.size(); ++i) {
        EXPECT_EQ(dep[i].z_um, occ[i].z_um);
        EXPECT_EQ(dep[i].resolution_um, 200);
        CellSet keys;
        // The counts come in cell order, so the keys collected here can be compared with the
        // occupancy directly.
        for (const auto& [c, n] : dep[i].counts) {
            keys.push_back(c);
            // Brute force: how many extruding toolpaths of the layer cover the cell.
            uint32_t want = 0;
            for (const auto& tp : p.layers[i].toolpaths) {
                if (tp.kind.is_travel()) continue;
                CellAccumulator acc;
                rasterize_path(acc, tp.path, tp.width_um, 200);
                const CellSet s = acc.take();
                // binary_search yields 0 or 1, so a toolpath adds at most one however often it
                // crosses the cell.
                want += std::binary_search(s.begin(), s.end(), c);
            }
            EXPECT_EQ(n, want);
        }
        // Equal keys also mean that no cell is listed with a count of zero.
        EXPECT_EQ(keys, occ[i].cells);
    }
    // Two of the three dots are at the origin, whose first cell is (-1, -1), hence the count of 2.
    EXPECT_EQ(dep[4].counts.front(), (std::pair<Cell, uint32_t>{{-1, -1}, 2}));
}

TEST(OccupancyByHeight, UnitesLayersOfOneHeightAndKeepsEmptyHeights) {
    const lo::Program p = sample_plan();
    const HeightOccupancy h = occupancy_by_height(p, 200);
    const Occupancy occ = denote(p, 200);
    ASSERT_EQ(h.size(), 2u);
    // Keyed in ascending order of z, so 200 comes first.
    EXPECT_EQ(h.begin()->first, 200);
    // Layers 0 and 2 share z 200, and a cell they have in common is kept once.
    EXPECT_EQ(h.at(200), united(occ[0].cells, occ[2].cells));
    // Neither layer at 400 extrudes, yet the height is still present; at would throw if it were
    // missing.
    EXPECT_TRUE(h.at(400).empty());
}

TEST(OccupancyJson, ExactText) {
    // The extreme indices are the longest numbers a cell can hold, 20 and 19 characters.
    const Occupancy occ{{-5, 1, {{-2, 5}, {kMin, kMax}}}, {0, 200, {}}};
    EXPECT_EQ(occupancy_to_json(occ),
              "{\n  \"layers\": [\n    {\n      \"z_um\": -5,\n      \"resolution_um\": 1,\n"
              "      \"cells\": [\n        [\n          -2,\n          5\n        ],\n"
              "        [\n          -9223372036854775808,\n          9223372036854775807\n        ]\n"
              "      ]\n    },\n    {\n      \"z_um\": 0,\n      \"resolution_um\": 200,\n"
              "      \"cells\": []\n    }\n  ]\n}");
    EXPECT_EQ(occupancy_to_json({}), "{\n  \"layers\": []\n}");
}

TEST(OccupancyJson, MatchesThePrettyWriter) {
    // Dense layers (rows formatted once per layer) and sparse ones (rows formatted per cell).
    std::mt19937_64 rng(5);
    Occupancy occ;
    for (int n = 0; n < 12; ++n) {
        LayerOccupancy l{static_cast<int64_t>(rng() % 2000) - 1000, 1 + static_cast<int64_t>(rng() % 300), {}};
        // Every third layer draws j from a range of 2^40, the others from 300 values, which gives
        // sparse and dense rows.
        const int64_t spread = n % 3 == 0 ? int64_t{1} << 40 : 300;
        // Layers 1, 5 and 9 stay empty, so the short form `[]` appears between filled ones.
        const std::size_t count = n % 4 == 1 ? 0 : rng() % 3000;
        for (std::size_t k = 0; k < count; ++k)
            l.cells.push_back({static_cast<int64_t>(rng() % 50) - 25,
                               static_cast<int64_t>(rng() % static_cast<uint64_t>(spread)) - spread / 2});
        // Drawn cells are unordered and may repeat, while a set of cells must be sorted and free
        // of duplicates.
        std::sort(l.cells.begin(), l.cells.end());
        l.cells.erase(std::unique(l.cells.begin(), l.cells.end()), l.cells.end());
        occ.push_back(std::move(l));
    }
    // Builds the same document value by value with the general writer, as the expected text.
    json::Writer w;
    w.begin_object();
    w.key("layers");
    w.begin_array();
    for (const auto& l : occ) {
        w.begin_object();
        w.key("z_um");
        w.i64(l.z_um);
        w.key("resolution_um");
        w.i64(l.resolution_um);
        w.key("cells");
        w.begin_array();
        for (const Cell& c : l.cells) {
            w.begin_array();
            w.i64(c.i);
            w.i64(c.j);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    EXPECT_EQ(occupancy_to_json(occ), w.text());
    // Into reused storage holding older, longer text: the same text.
    std::string reused(w.text().size() + 999, 'q');
    occupancy_to_json(occ, reused);
    // Old characters left at the end, or a length not cut back, would show up as a run of `q`.
    EXPECT_EQ(reused, w.text());
    occupancy_to_json({}, reused);
    EXPECT_EQ(reused, occupancy_to_json({}));
}

TEST(Pool, MapsInIndexOrderWithNestingAndRethrows) {
    EXPECT_GE(pool::concurrency(), 1u);
    const auto squares = pool::map<uint64_t>(1000, [](std::size_t i) { return uint64_t{i} * i; });
    // Results are stored by index, whichever thread finishes first.
    for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], uint64_t{i} * i);

    // Nested maps: every outer task waits for an inner map on the same pool.
    const auto sums = pool::map<uint64_t>(64, [](std::size_t i) {
        // The inner sum is 100 * i plus 0 + 1 + ... + 99 = 4950. If waiting tasks merely blocked
        // their threads, the pool would stall once all of them were in outer tasks.
        const auto inner = pool::map<uint64_t>(100, [i](std::size_t k) { return uint64_t{i + k}; });
        uint64_t s = 0;
        for (uint64_t v : inner) s += v;
        return s;
    });
    for (std::size_t i = 0; i < sums.size(); ++i) ASSERT_EQ(sums[i], 100 * uint64_t{i} + 4950);

    std::atomic<int> ran{0};
    // The exception from index 123 has to reach the caller and not end a worker thread.
    EXPECT_THROW(pool::for_each_index(500,
                                      [&](std::size_t i) {
                                          ran.fetch_add(1);
                                          if (i == 123) throw std::runtime_error("boom");
                                      }),
                 std::runtime_error);
    // One item may well run without the pool, and the exception type has to survive there too.
    EXPECT_THROW(pool::map<int>(1, [](std::size_t) -> int { throw std::out_of_range("one"); }),
                 std::out_of_range);
    EXPECT_TRUE(pool::map<int>(0, [](std::size_t) { return 1; }).empty());

    pool::set_max_threads(2);
    EXPECT_LE(pool::concurrency(), 2u);
    EXPECT_EQ(pool::map<uint64_t>(10, [](std::size_t i) { return uint64_t{i}; })[9], 9u);
    // Zero lifts the cap again for whatever runs after this test.
    pool::set_max_threads(0);
    EXPECT_GE(pool::concurrency(), 1u);
}

}  // namespace
}  // namespace vesk
