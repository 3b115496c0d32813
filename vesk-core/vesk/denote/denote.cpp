#include "vesk/denote/denote.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include "vesk/support/budget.hpp"
#include "vesk/support/hash.hpp"
#include "vesk/support/numeric.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Half of sqrt(2): r times it is half a cell diagonal.
constexpr double kHalfDiagonal = 0.7071067811865476;
// Relative slack of the candidate narrowing; far above the few ulps of rounding that
// the distance test and the narrowing itself can accumulate (see narrowing below).
constexpr double kSlack = 0x1p-48;
// Ceiling of one layer's cells (see max_cells_per_layer): 16 GiB as a cell set, minutes
// of rasterising, and some 50 GiB as occupancy JSON.
constexpr uint64_t kMaxLayerCells = uint64_t{1} << 30;
// Boxes up to this many cells always get a bitmap: zeroing and scanning it is cheap.
constexpr uint64_t kSmallBox = uint64_t{1} << 16;
// Rounding of a column index v = (x - h) / r computed as (x - h) * (1 / r): below three
// ulps of v, under 2^-21 while |v| < 2^30.
constexpr double kIndexSlack = 0x1p-20;

[[gnu::always_inline]] inline int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

[[gnu::always_inline]] inline int64_t sat_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

using numeric::floor_div;

[[gnu::always_inline]] inline int64_t sat_i64(double v, int64_t nan_value) {
    return numeric::saturating_i64(v, nan_value);
}

uint64_t span(int64_t lo, int64_t hi) {  // hi >= lo; number of indices, saturated
    uint64_t d = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    return d == std::numeric_limits<uint64_t>::max() ? d : d + 1;
}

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

double disjoint_min_cells(const lo::Layer& layer, int64_t r);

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

// Everything rasterize_segment needs, derived once per segment.
struct SegmentScan {
    CellBox box;
    double rd = 1, hd = 0, inv_r = 1, g2 = 0;
    double sx = 0, sy = 0, dx = 0, dy = 0, B = 0;
    // 0: test the whole box; 1: horizontal, skip rows farther than G; 2: band per row.
    int mode = 0;
    double G = 0, k = 0, half = 0;
    // Every column index of the box (and three beyond) converts to double exactly.
    bool exact_index = false;
    // Interior fill (modes 1 and 2, see prepare_segment): columns whose centres lie within
    // rho of the segment's strip pass the distance test whatever its rounding, so they
    // are set without it.
    bool fill = false;
    // Every centre coordinate of the box is exact and every column index below 2^30, so
    // that a column bound is off by less than kIndexSlack (not a whole column) after
    // rounding.
    bool tight = false;
    double rho = 0, half_in = 0, tx = 0;
    double q = 0, L = 0;  // dx > 0: dy / dx and B / dx, the ends of the strip in a row
};

// Cover radius and index box of a segment; false when it cannot cover anything.
bool segment_box(Point a, Point b, double hw, int64_t r, double& g, CellBox& box) {
    g = hw + kHalfDiagonal * static_cast<double>(r);
    // NaN: no distance satisfies g2 >= d2.
    if (std::isnan(g)) return false;
    const int64_t L = sat_i64(std::ceil(g), 0);
    box.i0 = floor_div(sat_sub(std::min(a.x, b.x), L), r);
    box.i1 = floor_div(sat_add(std::max(a.x, b.x), L), r);
    box.j0 = floor_div(sat_sub(std::min(a.y, b.y), L), r);
    box.j1 = floor_div(sat_add(std::max(a.y, b.y), L), r);
    return !box.empty();
}

// The distance test, four columns at a time. Lanes compute exactly the scalar sequence
// of IEEE operations (no contraction, no reassociation), so the width of the vector
// unit cannot change a cell. Column indices must convert exactly (|i| < 2^53), which
// lets the lanes count up from base in double.
using v4d = double __attribute__((vector_size(32)));
using v4l = int64_t __attribute__((vector_size(32)));
// Every lane x (a macro: a function returning a vector draws an ABI warning off AVX).
#define VESK_SPLAT(x) (v4d{(x), (x), (x), (x)})

// The segment's constants, one per lane, made once per segment (inside the function
// compiled for the vector unit, so that they stay in registers across rows).
struct Lanes {
    v4d rd, hd, sx, dx, dy, sy, B, g2;
};
#define VESK_LANES(s)                                                                                   \
    Lanes {                                                                                             \
        VESK_SPLAT((s).rd), VESK_SPLAT((s).hd), VESK_SPLAT((s).sx), VESK_SPLAT((s).dx),                 \
            VESK_SPLAT((s).dy), VESK_SPLAT((s).sy), VESK_SPLAT((s).B), VESK_SPLAT((s).g2)               \
    }

// Tests columns base .. base+m-1 (1 <= m <= 64) of the row at height Y; bit k of the
// result is set where cell base+k is covered.
template <bool Degenerate>
[[gnu::always_inline]] inline uint64_t test_lanes(const SegmentScan& s, const Lanes& c, double Y, int64_t base,
                                                  int m) {
    const v4d Yv = VESK_SPLAT(Y), zero = VESK_SPLAT(0.0), one = VESK_SPLAT(1.0);
    // Y - sy and (Y - sy) * dy are the same for the whole row.
    const double fy = Y - s.sy, fy_dy = fy * s.dy;
    const v4d row = VESK_SPLAT(fy_dy);
    const v4d ey0 = VESK_SPLAT(fy);
    v4d id = VESK_SPLAT(static_cast<double>(base)) + v4d{0.0, 1.0, 2.0, 3.0};
    // Lane l of column group k contributes bit k + l; the lanes are united once at the end.
    v4l lane_bits = v4l{1, 2, 4, 8};
    v4l acc = v4l{};
    for (int k = 0; k < m; k += 4) {
        const v4d X = id * c.rd + c.hd;
        v4d d2;
        if constexpr (Degenerate) {
            const v4d ex = X - c.sx;
            d2 = ex * ex + ey0 * ey0;
        } else {
            v4d t = ((X - c.sx) * c.dx + row) / c.B;
            t = t < zero ? zero : t;
            t = t > one ? one : t;
            const v4d px = c.dx * t + c.sx;
            const v4d py = t * c.dy + c.sy;
            const v4d ey = Yv - py;
            const v4d ex = X - px;
            d2 = ey * ey + ex * ex;
        }
        acc |= (c.g2 >= d2) & lane_bits;
        lane_bits <<= 4;
        id += 4.0;
    }
    const uint64_t bits = static_cast<uint64_t>(acc[0] | acc[1] | acc[2] | acc[3]);
    return m >= 64 ? bits : bits & ((uint64_t{1} << m) - 1);
}

// Columns whose index does not convert exactly (beyond 2^52 in magnitude): one by one,
// with the index converted per column as the rule states.
template <bool Degenerate>
uint64_t test_wide(const SegmentScan& s, double Y, int64_t base, int m) {
    uint64_t bits = 0;
    for (int k = 0; k < m; ++k) {
        const double X = static_cast<double>(base + k) * s.rd + s.hd;
        double d2;
        if constexpr (Degenerate) {
            const double ex = X - s.sx, ey = Y - s.sy;
            d2 = ex * ex + ey * ey;
        } else {
            double t = ((X - s.sx) * s.dx + (Y - s.sy) * s.dy) / s.B;
            t = t < 0.0 ? 0.0 : t;
            t = t > 1.0 ? 1.0 : t;
            const double px = s.dx * t + s.sx;
            const double py = t * s.dy + s.sy;
            const double ey = Y - py, ex = X - px;
            d2 = ey * ey + ex * ex;
        }
        bits |= static_cast<uint64_t>(s.g2 >= d2) << k;
    }
    return bits;
}

bool prepare_segment(Point a, Point b, double hw, int64_t r, SegmentScan& s) {
    double g;
    if (!segment_box(a, b, hw, r, g, s.box)) return false;
    s.rd = static_cast<double>(r);
    s.hd = static_cast<double>(r / 2);
    s.inv_r = 1.0 / s.rd;
    s.g2 = g * g;
    // Lexicographically smaller endpoint first, so that a reversed path gives the same bits.
    const bool a_first = a.x < b.x || (a.x == b.x && a.y <= b.y);
    const Point S = a_first ? a : b;
    const Point T = a_first ? b : a;
    s.sx = static_cast<double>(S.x);
    s.sy = static_cast<double>(S.y);
    s.dx = static_cast<double>(T.x) - s.sx;
    s.dy = static_cast<double>(T.y) - s.sy;
    s.B = s.dy * s.dy + s.dx * s.dx;
    // Lanes run past the last column by up to three, hence the margin below 2^53.
    s.exact_index = s.box.i0 > -0x1p52 && s.box.i1 < 0x1p52;

    // Narrowing. A cell passes only if fl(d2) <= fl(g2). The projected point (px, py) is
    // a rounded point of the line, off it by at most a few ulps of max(|sx|, |dx|, ...),
    // and fl(d2) underestimates the true squared distance by at most a few ulps; so a
    // passing centre lies within G of the infinite line. The row band below is widened
    // by the rounding of its own computation, and the +-1 column margin covers rounding
    // of the column index, which stays below a quarter column while |i| <= 2^49. So the
    // narrowing only drops cells the plain box scan would also drop. (A bare +-1 column
    // around the band computed with g does drop covered cells far from the origin on
    // fine grids, e.g. near-axis segments at 2^41 um with r = 1.)
    const double ga = std::fabs(g);
    const double Mp = std::max(std::max(std::fabs(s.sx), std::fabs(s.sy)),
                               std::max(std::fabs(s.dx), std::fabs(s.dy)));
    s.G = ga + kSlack * (ga + Mp);
    if (span(s.box.i0, s.box.i1) <= 8) {
        // A row of the box is at most two lane groups: narrowing would cost more than it saves.
        s.mode = 0;
    } else if (s.B > 0 && s.dy == 0) {
        s.mode = 1;
    } else if (s.B > 0 && s.box.i0 >= -0x1p49 && s.box.i1 <= 0x1p49) {
        s.mode = 2;
        s.k = s.dx / s.dy;
        s.half = s.G * std::sqrt(s.B) / std::fabs(s.dy);
    } else {
        s.mode = 0;
    }

    // Interior. Rounding moves the computed squared distance of a centre at distance d by
    // less than 2 d eta + 3 eps d^2, with eta = 2^-49 M (M: the largest magnitude among the
    // centre's and the segment's coordinates), so every centre within
    // rho = g - 2^-30 (g + M) of the segment passes g2 >= d2 by a wide margin. Worth it
    // only when a row's interior spans a few lane groups.
    if (s.mode != 0 && s.exact_index && std::isfinite(ga)) {
        const double Mbox = (std::max(std::max(std::fabs(static_cast<double>(s.box.i0)),
                                               std::fabs(static_cast<double>(s.box.i1))),
                                      std::max(std::fabs(static_cast<double>(s.box.j0)),
                                               std::fabs(static_cast<double>(s.box.j1)))) + 1.0) * s.rd;
        const double M = std::max(2.0 * Mp, Mbox);
        s.tight = Mbox <= 0x1p50 && Mbox <= 0x1p30 * s.rd;
        const double delta = 0x1p-30 * (ga + M);
        const double rho = ga - delta;
        s.tx = s.sx + s.dx;
        if (delta <= 0.25 * ga && Mbox <= 0x1p49 * s.rd) {
            if (s.mode == 1) {
                s.fill = s.dx >= 8.0 * s.rd;
            } else {
                s.half_in = rho * std::sqrt(s.B) / std::fabs(s.dy);
                s.fill = s.half_in >= 4.0 * s.rd;
                if (s.dx > 0) {
                    s.q = s.dy / s.dx;
                    s.L = s.B / s.dx;
                }
            }
            s.rho = rho;
        }
    }
    return true;
}

template <bool Degenerate>
[[gnu::always_inline]] inline uint64_t test_columns(const SegmentScan& s, const Lanes& c, double Y, int64_t base,
                                                    int m) {
    return s.exact_index ? test_lanes<Degenerate>(s, c, Y, base, m) : test_wide<Degenerate>(s, Y, base, m);
}

// Columns c0..c1 of row j, 64 at a time.
template <bool Degenerate, class Sink>
[[gnu::always_inline]] inline void scan_row(const SegmentScan& s, const Lanes& c, int64_t j, double Y, int64_t c0,
                                            int64_t c1, Sink& sink) {
    int64_t base = c0;
    for (;;) {
        const uint64_t left = static_cast<uint64_t>(c1) - static_cast<uint64_t>(base);
        const int m = left >= 63 ? 64 : static_cast<int>(left) + 1;
        const uint64_t bits = test_columns<Degenerate>(s, c, Y, base, m);
        if (bits) sink.emit(base, j, bits);
        if (static_cast<uint64_t>(m - 1) == left) break;
        base += m;
    }
}

// Columns c0..c1 of row j (fewer than 64) of which k0..k1 (c0 <= k0 <= k1 <= c1) are
// known to be covered: only the columns on either side are tested.
template <class Sink>
[[gnu::always_inline]] inline void scan_filled_row(const SegmentScan& s, const Lanes& c, int64_t j, double Y,
                                                   int64_t c0, int64_t c1, int64_t k0, int64_t k1, Sink& sink) {
    const unsigned n = static_cast<unsigned>(k1 - k0) + 1;
    uint64_t bits = (n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1) << (k0 - c0);
    if (k0 > c0) bits |= test_lanes<false>(s, c, Y, c0, static_cast<int>(k0 - c0));
    if (k1 < c1) bits |= test_lanes<false>(s, c, Y, k1 + 1, static_cast<int>(c1 - k1)) << (k1 + 1 - c0);
    sink.emit(c0, j, bits);
}

// The columns k0..k1 of the row whose centres lie within rho of the segment's strip (the
// points whose nearest point of the segment is inside it, where the distance is the
// distance to the line): each bound is pulled in by more than its own rounding, then by
// the rounding of its column index (kIndexSlack on a tight box, else a whole column,
// enough while |i| <= 2^49). Clamped to c0..c1; k0 > k1 when there are none.
[[gnu::always_inline]] inline void interior_columns(const SegmentScan& s, double F, double c, double e, int64_t c0,
                                                    int64_t c1, int64_t& k0, int64_t& k1) {
    double lo, hi;
    if (s.mode == 1) {
        // Horizontal: the rows within rho, between the two ends.
        const double et = kSlack * (std::fabs(s.sx) + std::fabs(s.tx));
        const bool in = std::fabs(F) <= s.rho;
        lo = in ? s.sx + et : 1.0;
        hi = in ? s.tx - et : 0.0;
    } else {
        // Within rho of the line: c -+ half_in, e covering the rounding of both.
        lo = c - s.half_in + e;
        hi = c + s.half_in - e;
        if (s.dx > 0) {
            // Projection between the ends: sx - F q <= X <= sx - F q + B / dx.
            const double p0 = s.sx - F * s.q;
            const double ep = kSlack * (std::fabs(s.sx) + std::fabs(F * s.q) + s.L);
            lo = std::max(lo, p0 + ep);
            hi = std::min(hi, p0 + s.L - ep);
        } else if (!(F >= 0 && F <= s.dy)) {
            // Vertical: the row lies beyond an end.
            lo = 1.0;
            hi = 0.0;
        }
    }
    // Bounded by the box before converting, so the conversions cannot overflow.
    const double m0 = s.tight ? kIndexSlack : 1.0;
    const double d0 = std::max(std::ceil((lo - s.hd) * s.inv_r + m0), static_cast<double>(c0));
    const double d1 = std::min(std::floor((hi - s.hd) * s.inv_r - m0), static_cast<double>(c1));
    if (!(d0 <= d1)) {
        k0 = 1;
        k1 = 0;
        return;
    }
    k0 = static_cast<int64_t>(d0);
    k1 = static_cast<int64_t>(d1);
}

template <class Sink>
[[gnu::always_inline]] inline void scan_body(const SegmentScan& s, Sink& sink) {
    const Lanes lanes = VESK_LANES(s);
    for (int64_t j = s.box.j0;; ++j) {
        const double Y = static_cast<double>(j) * s.rd + s.hd;
        int64_t c0 = s.box.i0, c1 = s.box.i1;
        bool skip = false;
        double F = 0, c = 0, e = 0;
        if (s.mode == 1) {
            F = Y - s.sy;
            skip = !(std::fabs(F) <= s.G);
        } else if (s.mode == 2) {
            F = Y - s.sy;
            c = s.sx + F * s.k;
            e = kSlack * (std::fabs(s.sx) + std::fabs(F) * std::fabs(s.k) + s.half);
            const double lo = c - s.half - e;
            const double hi = c + s.half + e;
            if (s.tight) {
                // A centre i r + h >= lo has i >= (lo - h) / r, whose computed value is
                // within kIndexSlack; clamped to the box before converting.
                const double d0 = std::max(std::ceil((lo - s.hd) * s.inv_r - kIndexSlack), static_cast<double>(c0));
                const double d1 = std::min(std::floor((hi - s.hd) * s.inv_r + kIndexSlack), static_cast<double>(c1));
                skip = !(d0 <= d1);
                if (!skip) {
                    c0 = static_cast<int64_t>(d0);
                    c1 = static_cast<int64_t>(d1);
                }
            } else {
                c0 = std::max(c0, sat_sub(sat_i64(std::floor((lo - s.hd) * s.inv_r), kMin), 1));
                c1 = std::min(c1, sat_add(sat_i64(std::ceil((hi - s.hd) * s.inv_r), kMax), 1));
                skip = c0 > c1;
            }
        }
        if (!skip) {
            int64_t k0 = 1, k1 = 0;
            if (s.fill) interior_columns(s, F, c, e, c0, c1, k0, k1);
            if (k0 <= k1 && c1 - c0 < 64) {
                scan_filled_row(s, lanes, j, Y, c0, c1, k0, k1, sink);
            } else if (k0 <= k1) {
                if (k0 > c0) scan_row<false>(s, lanes, j, Y, c0, k0 - 1, sink);
                for (int64_t base = k0;; base += 64) {
                    const uint64_t left = static_cast<uint64_t>(k1) - static_cast<uint64_t>(base);
                    sink.emit(base, j, left >= 63 ? ~uint64_t{0} : (uint64_t{1} << (left + 1)) - 1);
                    if (left <= 63) break;
                }
                if (k1 < c1) scan_row<false>(s, lanes, j, Y, k1 + 1, c1, sink);
            } else if (s.B == 0) {
                scan_row<true>(s, lanes, j, Y, c0, c1, sink);
            } else {
                scan_row<false>(s, lanes, j, Y, c0, c1, sink);
            }
        }
        if (j == s.box.j1) break;
    }
}

#undef VESK_LANES
#undef VESK_SPLAT

// The same loop compiled for the baseline instruction set and for AVX2; picked once.
template <class Sink>
void scan_base(const SegmentScan& s, Sink& sink) {
    scan_body(s, sink);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class Sink>
[[gnu::target("avx2")]] void scan_avx2(const SegmentScan& s, Sink& sink) {
    scan_body(s, sink);
}
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

template <class Sink>
void scan_segment(const SegmentScan& s, Sink& sink) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHaveAvx2) return scan_avx2(s, sink);
#endif
    scan_base(s, sink);
}

struct ListSink {
    budget::Vector<Cell>& list;
    void emit(int64_t base, int64_t j, uint64_t bits) {
        do {
            list.push_back(Cell{base + std::countr_zero(bits), j});
            bits &= bits - 1;
        } while (bits);
    }
};

// Into the accumulator's tiled bitmap; the segment's box lies inside the bitmap's.
struct TileSink {
    CellAccumulator& acc;
    int64_t i0, j0;
    [[gnu::always_inline]] inline void emit(int64_t base, int64_t j, uint64_t mask);
};

bool contains(const CellBox& outer, const CellBox& inner) {
    return inner.i0 >= outer.i0 && inner.i1 <= outer.i1 && inner.j0 >= outer.j0 &&
           inner.j1 <= outer.j1;
}

// 64x64 bit-matrix transpose: bit c of a[r] moves to bit r of a[c].
void transpose64(uint64_t* a) {
    uint64_t m = 0x00000000FFFFFFFFull;
    for (int j = 32; j != 0; j >>= 1, m ^= (m << j)) {
        for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
            const uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}

std::size_t popcount_words(const uint64_t* w, uint64_t n) {
    std::size_t count = 0;
    for (uint64_t k = 0; k < n; ++k) count += static_cast<std::size_t>(std::popcount(w[k]));
    return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("popcnt")]] std::size_t popcount_words_hw(const uint64_t* w, uint64_t n) {
    std::size_t count = 0;
    for (uint64_t k = 0; k < n; ++k) count += static_cast<std::size_t>(__builtin_popcountll(w[k]));
    return count;
}
const bool kHavePopcnt = __builtin_cpu_supports("popcnt");
#endif

std::size_t count_bits(const uint64_t* w, uint64_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHavePopcnt) return popcount_words_hw(w, n);
#endif
    return popcount_words(w, n);
}

// Tiles of 64 x 64 cells over the box (columns x rows), saturated.
void tile_grid(const CellBox& box, uint64_t& cols, uint64_t& rows) {
    cols = span(box.i0, box.i1);
    rows = span(box.j0, box.j1);
    cols = cols / 64 + (cols % 64 != 0);
    rows = rows / 64 + (rows % 64 != 0);
}

// The tiled bitmap pays unless its directory (4 bytes per 4096 cells of the box, walked
// once when the cells are handed out) is large next to the cell tests: far-apart beads
// on a fine grid. Beyond kMaxTiles (a directory of 1 GiB, charged to the memory budget
// like the rest) the list is used whatever the work; below, a directory that is small
// next to the tests costs far less than the list's 16 bytes a tested cell.
constexpr uint64_t kMaxTiles = uint64_t{1} << 28;
bool want_tiles(const CellBox& box, double candidates) {
    if (box.empty()) return false;
    uint64_t cols, rows;
    tile_grid(box, cols, rows);
    if (cols > kMaxTiles || rows > kMaxTiles || cols * rows > kMaxTiles) return false;
    return cols * rows <= 4096 || static_cast<double>(cols * rows) <= candidates / 16.0;
}

// Lists start at this many cells reserved, from the estimate of the cell tests: most
// lists are smaller, and a larger one grows from there.
constexpr double kListReserve = double(uint64_t{1} << 20);

}  // namespace

// Private access for the rasteriser.
struct AccumulatorAccess {
    static uint64_t* tile_row(CellAccumulator& acc, uint64_t tc, uint64_t cj) { return acc.tile_row(tc, cj); }
    static void add_segment(CellAccumulator& acc, const SegmentScan& s) {
        if (--acc.until_check_ == 0) acc.checkpoint();
        if (acc.tile_rows_ != 0 && contains(acc.box_, s.box)) {
            TileSink sink{acc, acc.box_.i0, acc.box_.j0};
            scan_segment(s, sink);
        } else {
            ListSink sink{acc.list_};
            scan_segment(s, sink);
        }
    }
};

inline void TileSink::emit(int64_t base, int64_t j, uint64_t mask) {
    const uint64_t c = static_cast<uint64_t>(base - i0);
    const uint64_t cj = static_cast<uint64_t>(j - j0);
    const unsigned shift = static_cast<unsigned>(c & 63);
    *AccumulatorAccess::tile_row(acc, c >> 6, cj) |= mask << shift;
    // Bits spilling into the next tile column are columns of the box, so that column exists.
    if (shift) {
        const uint64_t spill = mask >> (64 - shift);
        if (spill) *AccumulatorAccess::tile_row(acc, (c >> 6) + 1, cj) |= spill;
    }
}

uint64_t max_cells_per_layer() {
    return std::min<uint64_t>(kMaxLayerCells, budget::limit() / sizeof(Cell));
}

uint64_t CellBox::area() const noexcept {
    if (empty()) return 0;
    const uint64_t a = span(i0, i1), b = span(j0, j1);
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

namespace {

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
        if (!segment_box(a, b, hw, r, g, sb)) return;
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

void CoverageExtent::add_segment(Point a, Point b, double hw, int64_t r) {
    double g;
    CellBox sb;
    if (!segment_box(a, b, hw, r, g, sb)) return;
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

void CellAccumulator::setup_tiles(const CellBox& box) {
    box_ = box;
    tile_grid(box, tile_cols_, tile_rows_);
    const std::size_t slots = static_cast<std::size_t>(tile_cols_ * tile_rows_);
    // dir_ is all zero between uses (drain_tiles clears what it reads).
    if (dir_.size() < slots) dir_.resize(slots);
}

void CellAccumulator::expect(const CoverageExtent& extent) {
    if (prepared_) return;
    prepared_ = true;
    if (want_tiles(extent.box, extent.candidates)) {
        setup_tiles(extent.box);
        return;
    }
    // A list: room for the estimate up front, so that it is not grown by doubling
    // through copies of itself (the estimate counts cell tests, which bound the appends).
    const double want = std::min(extent.candidates, kListReserve);
    if (want > static_cast<double>(list_.capacity())) list_.reserve(static_cast<std::size_t>(want));
}

uint32_t CellAccumulator::new_tile(std::size_t slot) {
    if ((tiles_used_ + 1) * 64 > tiles_.size()) {
        // Zero-filled growth; tiles handed back are zeroed by drain_tiles.
        tiles_.resize(std::max<std::size_t>(tiles_.size() * 2, 64 * 8));
    }
    if (tiles_used_ >= foresee_at_) foresee_output();
    const uint32_t t = static_cast<uint32_t>(++tiles_used_);
    dir_[slot] = t;
    return t;
}

void CellAccumulator::foresee_output() {
    // Counted at every doubling of the tiles: the bits cost no more than draining them.
    foresee_at_ *= 2;
    budget::stop_if_abandoned();
    if (stream_) return;
    foreseen_.resize(count_bits(tiles_.data(), tiles_used_ * 64) * sizeof(Cell));
}

void CellAccumulator::checkpoint() {
    until_check_ = kCheckEvery;
    // Only a large bitmap is worth it: one whose tiles stopped multiplying still gains
    // cells. Counting them is paced by time, at most a tenth of it.
    if (tiles_used_ < kForeseeFrom) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (now < next_check_ns_) return;
    budget::stop_if_abandoned();
    if (!stream_) foreseen_.resize(count_bits(tiles_.data(), tiles_used_ * 64) * sizeof(Cell));
    const int64_t after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    next_check_ns_ = after + std::max<int64_t>(20'000'000, 10 * (after - now));
}

bool CellAccumulator::empty() const noexcept {
    if (!list_.empty()) return false;
    for (std::size_t w = 0; w < tiles_used_ * 64; ++w)
        if (tiles_[w]) return false;
    return true;
}

void CellAccumulator::add_all(const CellSet& s) {
    for (const Cell& c : s) add(c);
}

// Appends the bitmap's cells in cell order (i, then j) and leaves every tile and
// directory entry zero. Per tile column, each tile is transposed so that a word holds the
// 64 rows of one column.
template <class Out>
void CellAccumulator::drain_tiles(Out& sink) {
    sink.reserve(count_bits(tiles_.data(), tiles_used_ * 64));
    // A local copy, so that its write pointer and hash state live in registers: stores of
    // cells could otherwise alias them and put a memory round trip into the hash chain.
    Out out = sink;
    const uint64_t cols = span(box_.i0, box_.i1);
    const bool large = tiles_used_ >= kForeseeFrom;
    for (uint64_t tc = 0; tc < tile_cols_; ++tc) {
        if (large && (tc & 15) == 0) budget::stop_if_abandoned();
        column_.clear();
        uint32_t* dir = dir_.data() + tc * tile_rows_;
        for (uint64_t tr = 0; tr < tile_rows_; ++tr) {
            if (dir[tr] == 0) continue;
            uint64_t* t = tiles_.data() + (static_cast<std::size_t>(dir[tr] - 1) << 6);
            transpose64(t);
            column_.push_back(static_cast<uint32_t>(tr));
        }
        if (column_.empty()) continue;
        const uint64_t width = std::min<uint64_t>(64, cols - tc * 64);
        for (uint64_t c = 0; c < width; ++c) {
            const int64_t i = box_.i0 + static_cast<int64_t>(tc * 64 + c);
            for (const uint32_t tr : column_) {
                uint64_t x = tiles_[(static_cast<std::size_t>(dir[tr] - 1) << 6) + c];
                const int64_t jbase = box_.j0 + static_cast<int64_t>(tr * 64);
                while (x) {
                    out.put(i, jbase + std::countr_zero(x));
                    x &= x - 1;
                }
            }
        }
        for (const uint32_t tr : column_) {
            std::memset(tiles_.data() + (static_cast<std::size_t>(dir[tr] - 1) << 6), 0, 64 * sizeof(uint64_t));
            dir[tr] = 0;
        }
    }
    tiles_used_ = 0;
    sink.absorb(out);
}

CellSet CellAccumulator::take() {
    CellSet out;
    take_into(out);
    return out;
}

namespace {

// Writes the drained cells over the vector's existing elements: a vector reused for a
// layer of at least the same size (the cache's layers across re-keying) is rewritten in
// place, not cleared and refilled.
struct OverwriteOut {
    CellSet& v;
    Cell* p = nullptr;
    void reserve(std::size_t n) {
        v.resize(n);  // never grows: chosen only when v holds at least n cells
        p = v.data();
    }
    void put(int64_t i, int64_t j) {
        p->i = i;
        p->j = j;
        ++p;
    }
    void absorb(const OverwriteOut& o) { p = o.p; }
};

// Appends to the vector (emptied first, so that growing copies nothing).
struct AppendOut {
    CellSet& v;
    void reserve(std::size_t n) {
        v.clear();
        v.reserve(n);
    }
    void put(int64_t i, int64_t j) { v.push_back(Cell{i, j}); }
    void absorb(const AppendOut&) {}
};

// Either of the above, optionally folding every cell into a layer hash as it is written:
// the hash is one long chain of dependent multiplies, which then runs beside the drain
// instead of after it.
template <class Writer, bool Hash>
struct DrainOut {
    Writer w;
    uint64_t h = 0;
    void reserve(std::size_t n) { w.reserve(n); }
    void put(int64_t i, int64_t j) {
        w.put(i, j);
        if constexpr (Hash) h = fnv64_fold(fnv64_fold(h, static_cast<uint64_t>(i)), static_cast<uint64_t>(j));
    }
    void absorb(const DrainOut& o) {
        w.absorb(o.w);
        h = o.h;
    }
};

// Fills a fixed chunk and hands it on whenever it is full.
struct ChunkOut {
    budget::Vector<Cell>& chunk;
    const std::function<void(const Cell*, std::size_t)>& sink;
    static constexpr std::size_t kSize = 4096;
    void reserve(std::size_t) {
        if (chunk.capacity() < kSize) chunk.reserve(kSize);
    }
    void put(int64_t i, int64_t j) {
        chunk.push_back(Cell{i, j});
        if (chunk.size() == kSize) flush();
    }
    void absorb(const ChunkOut&) {}
    void flush() {
        if (!chunk.empty()) sink(chunk.data(), chunk.size());
        chunk.clear();
    }
};

}  // namespace

void CellAccumulator::take_chunks(const std::function<void(const Cell*, std::size_t)>& sink) {
    if (!list_.empty()) {
        // Cells outside the announced box (or no box): sorted as a whole set first.
        CellSet all;
        take_into(all);
        for (std::size_t k = 0; k < all.size(); k += ChunkOut::kSize)
            sink(all.data() + k, std::min(ChunkOut::kSize, all.size() - k));
        return;
    }
    if (tile_rows_ != 0) {
        chunk_.clear();
        ChunkOut out{chunk_, sink};
        drain_tiles(out);
        out.flush();
    }
    reset_after_take();
}

template <bool Hash>
uint64_t CellAccumulator::take_with(CellSet& out, uint64_t h) {
    if (!list_.empty() && tile_rows_ == 0) {
        CellBox lb{list_[0].i, list_[0].i, list_[0].j, list_[0].j};
        if (list_.size() >= 4096) {
            for (const Cell& c : list_) {
                lb.i0 = std::min(lb.i0, c.i);
                lb.i1 = std::max(lb.i1, c.i);
                lb.j0 = std::min(lb.j0, c.j);
                lb.j1 = std::max(lb.j1, c.j);
            }
            // Dense enough: the tiles sort and de-duplicate in linear time.
            if (want_tiles(lb, static_cast<double>(list_.size()))) {
                foresee_at_ = std::numeric_limits<std::size_t>::max();  // the list holds them already
                setup_tiles(lb);
                for (const Cell& c : list_) add(c);
                list_.clear();
            }
        }
    }
    // The set is charged for itself from here on.
    foreseen_.reset();
    if (!list_.empty()) {
        std::sort(list_.begin(), list_.end());
        list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
        if (tile_rows_ == 0) {
            out.assign(list_.begin(), list_.end());
        } else {
            // Cells outside the announced box: merge them with the bitmap's.
            out.clear();
            CellSet from_tiles;
            DrainOut<AppendOut, false> tout{AppendOut{from_tiles}};
            drain_tiles(tout);
            out.reserve(list_.size() + from_tiles.size());
            std::set_union(list_.begin(), list_.end(), from_tiles.begin(), from_tiles.end(),
                           std::back_inserter(out));
        }
        if constexpr (Hash)
            for (const Cell& c : out) h = fnv64_fold(fnv64_fold(h, static_cast<uint64_t>(c.i)), static_cast<uint64_t>(c.j));
    } else if (tile_rows_ != 0) {
        if (out.size() >= count_bits(tiles_.data(), tiles_used_ * 64)) {
            DrainOut<OverwriteOut, Hash> vout{OverwriteOut{out}, h};
            drain_tiles(vout);
            h = vout.h;
        } else {
            DrainOut<AppendOut, Hash> vout{AppendOut{out}, h};
            drain_tiles(vout);
            h = vout.h;
        }
    } else {
        out.clear();
    }
    list_.clear();
    reset_after_take();
    return h;
}

void CellAccumulator::reset_after_take() noexcept {
    prepared_ = false;
    tile_cols_ = tile_rows_ = 0;
    box_ = CellBox{};
    foreseen_.reset();
    foresee_at_ = kForeseeFrom;
    stream_ = false;
}

void CellAccumulator::take_into(CellSet& out) { take_with<false>(out, 0); }

uint64_t CellAccumulator::take_into_hashed(CellSet& out, uint64_t h) { return take_with<true>(out, h); }

void CellAccumulator::release() noexcept {
    *this = CellAccumulator{};
}

std::size_t CellAccumulator::retained_bytes() const noexcept {
    return dir_.capacity() * sizeof(uint32_t) + tiles_.capacity() * sizeof(uint64_t) +
           list_.capacity() * sizeof(Cell) + column_.capacity() * sizeof(uint32_t) +
           chunk_.capacity() * sizeof(Cell);
}

void rasterize_segment(CellAccumulator& out, Point a, Point b, double hw, int64_t r) {
    // Every cell whose centre lies in the square inscribed in the cover disc around a is
    // covered: at least floor(g / r)^2 cells. From 2^30 cells across, that is more than
    // any cell set can hold (2^60 cells of 16 bytes), so fail now rather than after
    // exhausting memory.
    const double g = hw + kHalfDiagonal * static_cast<double>(r);
    if (g >= 0x1p30 * static_cast<double>(r)) {
        budget::Subject bead;
        bead.what = "a bead";
        budget::refuse(bead, std::numeric_limits<uint64_t>::max(), " (more than 2^60 cells: it is 2^30 cells across)");
    }
    if (!out.prepared()) {
        CoverageExtent e;
        e.add_segment(a, b, hw, r);
        budget::Subject bead;
        bead.what = "a bead";
        bead.resolution_um = r;
        refuse_beyond_ceiling(e, bead);
        out.expect(e);
    }
    SegmentScan s;
    if (!prepare_segment(a, b, hw, r, s)) return;
    AccumulatorAccess::add_segment(out, s);
}

void rasterize_path(CellAccumulator& out, const Polyline& path, int64_t width_um, int64_t r) {
    const auto& p = path.points;
    if (p.empty()) return;
    if (!out.prepared()) {
        CoverageExtent e;
        e.add_path(path, width_um, r);
        budget::Subject bead;
        bead.what = "a path";
        bead.resolution_um = r;
        refuse_beyond_ceiling(e, bead);
        out.expect(e);
    }
    const double hw = static_cast<double>(std::max<int64_t>(width_um, 0)) * 0.5;
    if (p.size() == 1) {
        rasterize_segment(out, p[0], p[0], hw, r);
        return;
    }
    for (std::size_t k = 1; k < p.size(); ++k) rasterize_segment(out, p[k - 1], p[k], hw, r);
}

Cell cell_of(Point p, int64_t r) { return Cell{floor_div(p.x, r), floor_div(p.y, r)}; }

namespace {

// Per-thread scratch of denote_layer: its storage lives across layers and calls, so that
// a steady stream of layers touches no fresh memory. Past a cap it is handed back after
// the layer, so one huge layer does not pin memory for the life of the thread: 64 MiB,
// and together over every worker no more than an eighth of the memory budget (retained
// scratch stays charged to it).
constexpr std::size_t kScratchCap = std::size_t{64} << 20;
std::size_t scratch_cap() {
    const uint64_t share = budget::limit() / (8 * std::max<std::size_t>(pool::concurrency(), 1));
    return static_cast<std::size_t>(std::min<uint64_t>(kScratchCap, share));
}

// After a huge layer: freed blocks below the allocator's mapping threshold stay in the
// thread's arena; hand them back to the system. Rare (only past the cap), so its cost of
// walking the arenas does not matter.
void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

struct Scratch {
    CellAccumulator acc;
    bool busy = false;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Rasterises the layer into acc and hands the cells out with take(acc).
template <class Take>
void rasterize_layer(CellAccumulator& acc, const lo::Layer& layer, const CoverageExtent& extent, int64_t r,
                     Take&& take) {
    acc.expect(extent);
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) rasterize_path(acc, tp.path, tp.width_um, r);
    take(acc);
}

// A layer as a unit of the memory budget: rasterised into this thread's scratch, or run
// again alone (the scratch emptied first) when it outgrows what others leave.
template <class Take>
void denote_layer_with(const lo::Layer& layer, int64_t resolution_um, std::size_t index, bool stream,
                       Take&& take) {
    const int64_t r = effective_resolution(resolution_um);
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) extent.add_path(tp.path, tp.width_um, r);
    const budget::Subject subject = layer_subject(layer, index, r);
    refuse_layer_beyond_ceiling(layer, r, extent, subject);
    budget::run_unit(subject, [&] {
        Scratch& s = scratch();
        if (s.busy) {
            // Not reached by the system's own callers (nothing waits on the pool mid-layer);
            // a nested call simply gets storage of its own.
            CellAccumulator acc;
            if (stream) acc.will_stream();
            rasterize_layer(acc, layer, extent, r, take);
            return;
        }
        s.busy = true;
        try {
            if (stream) s.acc.will_stream();
            rasterize_layer(s.acc, layer, extent, r, take);
        } catch (...) {
            // Part-way contents must not leak into the next layer (or the next attempt).
            s.acc.release();
            s.busy = false;
            throw;
        }
        if (s.acc.retained_bytes() > scratch_cap()) {
            s.acc.release();
            return_free_memory();
        }
        s.busy = false;
    });
}

}  // namespace

void denote_layer_cells(const lo::Layer& layer, int64_t resolution_um, CellSet& out, std::size_t index) {
    denote_layer_with(layer, resolution_um, index, false, [&](CellAccumulator& acc) { acc.take_into(out); });
}

void denote_layer_chunks(const lo::Layer& layer, int64_t resolution_um,
                         const std::function<void(const Cell*, std::size_t)>& sink, std::size_t index) {
    denote_layer_with(layer, resolution_um, index, true, [&](CellAccumulator& acc) { acc.take_chunks(sink); });
}

LayerOccupancy denote_layer(const lo::Layer& layer, int64_t resolution_um, std::size_t index) {
    LayerOccupancy out{layer.z_um, effective_resolution(resolution_um), {}};
    denote_layer_cells(layer, resolution_um, out.cells, index);
    return out;
}

uint64_t layer_hash(const LayerOccupancy& layer) {
    return layer_hash(layer.z_um, layer.resolution_um, layer.cells);
}

uint64_t layer_hash(int64_t z_um, int64_t resolution_um, const CellSet& cells) {
    uint64_t h = kFnv64Offset;
    h = fnv64_fold(h, static_cast<uint64_t>(z_um));
    h = fnv64_fold(h, static_cast<uint64_t>(resolution_um));
    for (const Cell& c : cells) {
        h = fnv64_fold(h, static_cast<uint64_t>(c.i));
        h = fnv64_fold(h, static_cast<uint64_t>(c.j));
    }
    return h;
}

uint64_t denote_layer_hashed(const lo::Layer& layer, int64_t resolution_um, LayerOccupancy& out,
                             std::size_t index) {
    const int64_t r = effective_resolution(resolution_um);
    out.z_um = layer.z_um;
    out.resolution_um = r;
    const uint64_t seed = fnv64_fold(fnv64_fold(kFnv64Offset, static_cast<uint64_t>(layer.z_um)), static_cast<uint64_t>(r));
    uint64_t h = seed;
    denote_layer_with(layer, resolution_um, index, false,
                      [&](CellAccumulator& acc) { h = acc.take_into_hashed(out.cells, seed); });
    return h;
}

Occupancy denote(const lo::Program& p, int64_t resolution_um) {
    return pool::map<LayerOccupancy>(p.layers.size(), [&](std::size_t i) {
        return denote_layer(p.layers[i], resolution_um, i);
    });
}

namespace {

LayerDeposit deposit_layer_unit(const lo::Layer& layer, int64_t r, const CoverageExtent& extent);

LayerDeposit deposit_layer(const lo::Layer& layer, int64_t r, std::size_t index) {
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) extent.add_path(tp.path, tp.width_um, r);
    const budget::Subject subject = layer_subject(layer, index, r);
    refuse_layer_beyond_ceiling(layer, r, extent, subject);
    return budget::run_unit(subject, [&] { return deposit_layer_unit(layer, r, extent); });
}

LayerDeposit deposit_layer_unit(const lo::Layer& layer, int64_t r, const CoverageExtent& extent) {
    LayerDeposit out{layer.z_um, r, {}};
    const CellBox box = extent.box;
    const uint64_t area = box.area();
    // Dense counters over the layer's box when it is small next to the work; else collect
    // every toolpath's cells and count runs after sorting.
    // The counters must also leave room in the memory budget (the sorted path, giving the
    // same counts, needs memory only in proportion to the cells).
    const bool dense = area != 0 && area <= (uint64_t{1} << 32) &&
                       (area <= kSmallBox || (static_cast<double>(area) <= 4.0 * extent.candidates &&
                                              area * sizeof(uint32_t) <= budget::available() / 2));
    budget::Vector<uint32_t> counts;
    CellSet all;
    const uint64_t rows = dense ? span(box.j0, box.j1) : 0;
    if (dense) counts.assign(static_cast<std::size_t>(area), 0);

    CellAccumulator acc;
    for (const auto& tp : layer.toolpaths) {
        if (!tp.kind.is_extrude()) continue;
        rasterize_path(acc, tp.path, tp.width_um, r);
        CellSet cells = acc.take();
        if (dense) {
            for (const Cell& c : cells)
                ++counts[static_cast<uint64_t>(c.i - box.i0) * rows + static_cast<uint64_t>(c.j - box.j0)];
        } else if (all.empty()) {
            all = std::move(cells);
        } else {
            all.insert(all.end(), cells.begin(), cells.end());
        }
    }
    if (dense) {
        for (std::size_t idx = 0; idx < counts.size(); ++idx) {
            if (!counts[idx]) continue;
            const uint64_t ci = idx / rows, cj = idx % rows;
            out.counts.emplace_back(Cell{box.i0 + static_cast<int64_t>(ci), box.j0 + static_cast<int64_t>(cj)},
                                    counts[idx]);
        }
    } else {
        std::sort(all.begin(), all.end());
        for (std::size_t k = 0; k < all.size();) {
            std::size_t e = k + 1;
            while (e < all.size() && all[e] == all[k]) ++e;
            out.counts.emplace_back(all[k], static_cast<uint32_t>(e - k));
            k = e;
        }
    }
    return out;
}

}  // namespace

Deposit denote_deposit(const lo::Program& p, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    return pool::map<LayerDeposit>(p.layers.size(),
                                   [&](std::size_t i) { return deposit_layer(p.layers[i], r, i); });
}

HeightOccupancy occupancy_by_height(const lo::Program& p, int64_t resolution_um) {
    Occupancy occ = denote(p, resolution_um);
    HeightOccupancy out;
    for (auto& layer : occ) {
        auto [it, fresh] = out.try_emplace(layer.z_um);
        if (fresh) {
            it->second = std::move(layer.cells);
        } else if (!layer.cells.empty()) {
            CellSet merged;
            merged.reserve(it->second.size() + layer.cells.size());
            std::set_union(it->second.begin(), it->second.end(), layer.cells.begin(),
                           layer.cells.end(), std::back_inserter(merged));
            it->second.swap(merged);
        }
    }
    return out;
}

namespace {

// Characters of v in decimal, sign included.
int decimal_width(int64_t v) {
    static constexpr uint64_t kPow10[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull,
                                          1000000ull, 10000000ull, 100000000ull, 1000000000ull,
                                          10000000000ull, 100000000000ull, 1000000000000ull,
                                          10000000000000ull, 100000000000000ull,
                                          1000000000000000ull, 10000000000000000ull,
                                          100000000000000000ull, 1000000000000000000ull,
                                          10000000000000000000ull};
    // u | 1 keeps zero at one digit and moves no other value across a power of ten.
    const uint64_t u = (v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) | 1;
    // floor(log10) from the bit width, corrected by one comparison.
    const int t = (std::bit_width(u) * 1233) >> 12;
    return t + (u >= kPow10[t]) + (v < 0);
}

char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// Formats v so that it ends at `end`; returns the first character.
char* format_i64(int64_t v, char* end) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char* p = end;
    while (u >= 100) {
        const unsigned d = static_cast<unsigned>(u % 100) * 2;
        u /= 100;
        *--p = kPairs[d + 1];
        *--p = kPairs[d];
    }
    if (u >= 10) {
        *--p = kPairs[u * 2 + 1];
        *--p = kPairs[u * 2];
    } else {
        *--p = static_cast<char>('0' + u);
    }
    if (v < 0) *--p = '-';
    return p;
}

char* put_i64(char* p, int64_t v) {
    char digits[24];
    const char* first = format_i64(v, digits + 24);
    return put(p, std::string_view(first, static_cast<std::size_t>(digits + 24 - first)));
}

// Texts of a hundred megabytes are common (a cell costs about 50 bytes); touching that
// much fresh memory page by page costs more than writing it, so ask for huge pages.
void prefer_huge_pages(char* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (size < 2 * kHuge) return;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

// A piece of text of 16 to 47 characters, copied as two overlapping fixed-size blocks so
// that the copy is as cheap as a constant-size one and never writes past its end.
struct Piece {
    char text[47];
    uint8_t len;
};

void make_piece(Piece& piece, std::string_view before, int64_t v, std::string_view after) {
    char* p = put(piece.text, before);
    p = put_i64(p, v);
    p = put(p, after);
    piece.len = static_cast<uint8_t>(p - piece.text);
}

char* put_piece(char* p, const Piece& piece) {
    const std::size_t n = piece.len;
    if (n >= 32) {
        std::memcpy(p, piece.text, 32);
        std::memcpy(p + n - 32, piece.text + n - 32, 32);
    } else {
        std::memcpy(p, piece.text, 16);
        std::memcpy(p + n - 16, piece.text + n - 16, 16);
    }
    return p + n;
}

// A cell is written as the column piece "        [\n          I" and the row piece
// ",\n          J\n        ]", with ",\n" between cells.
constexpr std::string_view kHead = "{\n  \"layers\": [\n";
constexpr std::string_view kTail = "  ]\n}";
constexpr std::string_view kLayerZ = "    {\n      \"z_um\": ";
constexpr std::string_view kLayerR = ",\n      \"resolution_um\": ";
constexpr std::string_view kNoCells = ",\n      \"cells\": []\n    }";
constexpr std::string_view kCellsOpen = ",\n      \"cells\": [\n";
constexpr std::string_view kCellsClose = "\n      ]\n    }";
constexpr std::string_view kColumnLead = "        [\n          ";
constexpr std::string_view kRowLead = ",\n          ";
constexpr std::string_view kRowTail = "\n        ]";
constexpr std::string_view kComma = ",\n";

// Exact length of a layer's text (its separator included) and the span of its rows.
struct LayerText {
    std::size_t size = 0;
    int64_t jmin = 0, jmax = 0;
};

LayerText measure_layer(const LayerOccupancy& layer, bool last) {
    LayerText t;
    const CellSet& cells = layer.cells;
    t.size = kLayerZ.size() + static_cast<std::size_t>(decimal_width(layer.z_um)) + kLayerR.size() +
             static_cast<std::size_t>(decimal_width(layer.resolution_um)) + (last ? 1 : 2);
    if (cells.empty()) {
        t.size += kNoCells.size();
        return t;
    }
    std::size_t digits = 0;
    int64_t jmin = cells[0].j, jmax = cells[0].j;
    for (std::size_t k = 0; k < cells.size();) {
        // Cells are sorted by i: a column's i is measured once.
        std::size_t e = k;
        const int64_t i = cells[k].i;
        for (; e < cells.size() && cells[e].i == i; ++e) {
            const int64_t j = cells[e].j;
            jmin = std::min(jmin, j);
            jmax = std::max(jmax, j);
            digits += static_cast<std::size_t>(decimal_width(j));
        }
        digits += (e - k) * static_cast<std::size_t>(decimal_width(i));
        k = e;
    }
    t.jmin = jmin;
    t.jmax = jmax;
    const std::size_t n = cells.size();
    t.size += kCellsOpen.size() + kCellsClose.size() + digits +
              n * (kColumnLead.size() + kRowLead.size() + kRowTail.size()) + (n - 1) * kComma.size();
    return t;
}

char* write_layer(char* p, const LayerOccupancy& layer, const LayerText& t, bool last) {
    const CellSet& cells = layer.cells;
    p = put(p, kLayerZ);
    p = put_i64(p, layer.z_um);
    p = put(p, kLayerR);
    p = put_i64(p, layer.resolution_um);
    if (cells.empty()) {
        p = put(p, kNoCells);
    } else {
        p = put(p, kCellsOpen);
        // Row pieces indexed by j - jmin, when the rows are few next to the cells (the
        // usual case); otherwise each row is formatted on the spot.
        const uint64_t rows = static_cast<uint64_t>(t.jmax) - static_cast<uint64_t>(t.jmin);
        const bool table = rows < cells.size() + 4096;
        std::vector<Piece> row_pieces;
        if (table) {
            row_pieces.resize(static_cast<std::size_t>(rows + 1));
            for (uint64_t k = 0; k <= rows; ++k)
                make_piece(row_pieces[k], kRowLead, static_cast<int64_t>(static_cast<uint64_t>(t.jmin) + k), kRowTail);
        }
        Piece column{}, row{};
        int64_t current_i = cells[0].i;
        make_piece(column, kColumnLead, current_i, "");
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const Cell c = cells[k];
            if (c.i != current_i) {
                current_i = c.i;
                make_piece(column, kColumnLead, current_i, "");
            }
            if (k) p = put(p, kComma);
            p = put_piece(p, column);
            if (table) {
                p = put_piece(p, row_pieces[static_cast<std::size_t>(static_cast<uint64_t>(c.j) - static_cast<uint64_t>(t.jmin))]);
            } else {
                make_piece(row, kRowLead, c.j, kRowTail);
                p = put_piece(p, row);
            }
        }
        p = put(p, kCellsClose);
    }
    return put(p, last ? std::string_view("\n") : kComma);
}

}  // namespace

std::string occupancy_to_json(const Occupancy& occ) {
    std::string out;
    occupancy_to_json(occ, out);
    return out;
}

void occupancy_to_json(const Occupancy& occ, std::string& out) {
    if (occ.empty()) {
        out.assign("{\n  \"layers\": []\n}");
        return;
    }
    budget::Subject text;
    text.what = "the occupancy JSON";
    // Every layer's exact length first, so that the text is one buffer of the final size
    // and the layers can be written into their own slices in parallel.
    const std::size_t n = occ.size();
    const std::vector<LayerText> texts =
        pool::map<LayerText>(n, [&](std::size_t i) { return measure_layer(occ[i], i + 1 == n); });
    std::vector<std::size_t> offsets(n);
    std::size_t total = kHead.size();
    for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = total;
        total += texts[i].size;
    }
    total += kTail.size();
    // The text and the copy a caller makes of it (a Python str), held while it is written.
    const budget::Reservation hold(total > SIZE_MAX / 2 ? SIZE_MAX : 2 * total, &text);
    out.clear();
    if (out.capacity() < total) {
        out.reserve(total);
        prefer_huge_pages(out.data(), total);
    }
    out.resize(total);
    char* base = out.data();
    put(base, kHead);
    pool::for_each_index(n, [&](std::size_t i) {
        char* end = write_layer(base + offsets[i], occ[i], texts[i], i + 1 == n);
        if (end != base + offsets[i] + texts[i].size) throw std::logic_error("occupancy text length");
    });
    put(base + total - kTail.size(), kTail);
}

}  // namespace vesk
