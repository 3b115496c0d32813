#include "vesk/denote/rasterize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "vesk/denote/grid.hpp"
#include "vesk/support/budget.hpp"
#include "vesk/support/numeric.hpp"

namespace vesk {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Relative slack of the candidate narrowing; far above the few ulps of rounding that
// the distance test and the narrowing itself can accumulate (see narrowing below).
constexpr double kSlack = 0x1p-48;
// Rounding of a column index v = (x - h) / r computed as (x - h) * (1 / r): below three
// ulps of v, under 2^-21 while |v| < 2^30.
constexpr double kIndexSlack = 0x1p-20;

using numeric::saturating_add;
using numeric::saturating_sub;

[[gnu::always_inline]] inline int64_t sat_i64(double v, int64_t nan_value) {
    return numeric::saturating_i64(v, nan_value);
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
    if (!segment_cover(a, b, hw, r, g, s.box)) return false;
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
    if (index_span(s.box.i0, s.box.i1) <= 8) {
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
                c0 = std::max(c0, saturating_sub(sat_i64(std::floor((lo - s.hd) * s.inv_r), kMin), 1));
                c1 = std::min(c1, saturating_add(sat_i64(std::ceil((hi - s.hd) * s.inv_r), kMax), 1));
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

}  // namespace

// Private access for the rasteriser.
struct AccumulatorAccess {
    static uint64_t* tile_row(CellAccumulator& acc, uint64_t tc, uint64_t cj) { return acc.tile_row(tc, cj); }
    static void add_segment(CellAccumulator& acc, const SegmentScan& s) {
        if (--acc.until_check_ == 0) acc.checkpoint();
        if (acc.tile_rows_ != 0 && acc.box_.contains(s.box)) {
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

}  // namespace vesk
