#include "vesk/denote.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "vesk/pool.hpp"

namespace vesk {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Half of sqrt(2): r times it is half a cell diagonal.
constexpr double kHalfDiagonal = 0.7071067811865476;
// Relative slack of the candidate narrowing; far above the few ulps of rounding that
// the distance test and the narrowing itself can accumulate (see narrowing below).
constexpr double kSlack = 0x1p-48;
// Bitmaps larger than this are never allocated (8 GiB); such boxes use the list.
constexpr uint64_t kMaxBitmapCells = uint64_t{1} << 36;
// Boxes up to this many cells always get a bitmap: zeroing and scanning it is cheap.
constexpr uint64_t kSmallBox = uint64_t{1} << 16;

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

// Floor division for r >= 1 (never overflows: r is positive).
int64_t floor_div(int64_t a, int64_t r) {
    int64_t q = a / r;
    if (a % r != 0 && a < 0) --q;
    return q;
}

// Double to int64 with saturation at the limits; NaN gives nan_value.
[[gnu::always_inline]] inline int64_t sat_i64(double v, int64_t nan_value) {
    if (std::isnan(v)) return nan_value;
    if (v >= 0x1p63) return kMax;
    if (v <= -0x1p63) return kMin;
    return static_cast<int64_t>(v);
}

uint64_t span(int64_t lo, int64_t hi) {  // hi >= lo; number of indices, saturated
    uint64_t d = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    return d == std::numeric_limits<uint64_t>::max() ? d : d + 1;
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

// Tests columns base .. base+m-1 (m <= 64) of the row at height Y; bit k of the result
// is set where cell base+k is covered.
template <bool Degenerate>
[[gnu::always_inline]] inline uint64_t test_lanes(const SegmentScan& s, double Y, int64_t base, int m) {
    const v4d rd = VESK_SPLAT(s.rd), hd = VESK_SPLAT(s.hd), sx = VESK_SPLAT(s.sx), dx = VESK_SPLAT(s.dx),
              dy = VESK_SPLAT(s.dy), sy = VESK_SPLAT(s.sy), B = VESK_SPLAT(s.B), g2 = VESK_SPLAT(s.g2),
              Yv = VESK_SPLAT(Y), zero = VESK_SPLAT(0.0), one = VESK_SPLAT(1.0);
    // Y - sy and (Y - sy) * dy are the same for the whole row.
    const double fy = Y - s.sy, fy_dy = fy * s.dy;
    const v4d row = VESK_SPLAT(fy_dy);
    const v4d ey0 = VESK_SPLAT(fy);
    v4d id = VESK_SPLAT(static_cast<double>(base)) + v4d{0.0, 1.0, 2.0, 3.0};
    // Lane l of column group k contributes bit k + l; the lanes are united once at the end.
    v4l lane_bits = v4l{1, 2, 4, 8};
    v4l acc = v4l{};
    for (int k = 0; k < m; k += 4) {
        const v4d X = id * rd + hd;
        v4d d2;
        if constexpr (Degenerate) {
            const v4d ex = X - sx;
            d2 = ex * ex + ey0 * ey0;
        } else {
            v4d t = ((X - sx) * dx + row) / B;
            t = t < zero ? zero : t;
            t = t > one ? one : t;
            const v4d px = dx * t + sx;
            const v4d py = t * dy + sy;
            const v4d ey = Yv - py;
            const v4d ex = X - px;
            d2 = ey * ey + ex * ex;
        }
        acc |= (g2 >= d2) & lane_bits;
        lane_bits <<= 4;
        id += 4.0;
    }
    const uint64_t bits = static_cast<uint64_t>(acc[0] | acc[1] | acc[2] | acc[3]);
    return m >= 64 ? bits : bits & ((uint64_t{1} << m) - 1);
}
#undef VESK_SPLAT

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
    return true;
}

template <class Sink>
[[gnu::always_inline]] inline void scan_row(const SegmentScan& s, int64_t j, double Y, int64_t c0,
                                            int64_t c1, Sink& sink) {
    int64_t base = c0;
    for (;;) {
        const uint64_t left = static_cast<uint64_t>(c1) - static_cast<uint64_t>(base);
        const int m = left >= 63 ? 64 : static_cast<int>(left) + 1;
        uint64_t bits;
        if (s.exact_index) bits = s.B == 0 ? test_lanes<true>(s, Y, base, m) : test_lanes<false>(s, Y, base, m);
        else bits = s.B == 0 ? test_wide<true>(s, Y, base, m) : test_wide<false>(s, Y, base, m);
        if (bits) sink.emit(base, j, bits);
        if (static_cast<uint64_t>(m - 1) == left) break;
        base += m;
    }
}

template <class Sink>
[[gnu::always_inline]] inline void scan_body(const SegmentScan& s, Sink& sink) {
    for (int64_t j = s.box.j0;; ++j) {
        const double Y = static_cast<double>(j) * s.rd + s.hd;
        int64_t c0 = s.box.i0, c1 = s.box.i1;
        bool skip = false;
        if (s.mode == 1) {
            skip = !(std::fabs(Y - s.sy) <= s.G);
        } else if (s.mode == 2) {
            const double F = Y - s.sy;
            const double c = s.sx + F * s.k;
            const double e = kSlack * (std::fabs(s.sx) + std::fabs(F) * std::fabs(s.k) + s.half);
            const double lo = c - s.half - e;
            const double hi = c + s.half + e;
            c0 = std::max(c0, sat_sub(sat_i64(std::floor((lo - s.hd) * s.inv_r), kMin), 1));
            c1 = std::min(c1, sat_add(sat_i64(std::ceil((hi - s.hd) * s.inv_r), kMax), 1));
            skip = c0 > c1;
        }
        if (!skip) scan_row(s, j, Y, c0, c1, sink);
        if (j == s.box.j1) break;
    }
}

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
    std::vector<Cell>& list;
    void emit(int64_t base, int64_t j, uint64_t bits) {
        do {
            list.push_back(Cell{base + std::countr_zero(bits), j});
            bits &= bits - 1;
        } while (bits);
    }
};

struct BitSink {
    uint64_t* bits;
    uint64_t words_per_row;
    int64_t i0, j0;
    void emit(int64_t base, int64_t j, uint64_t mask) {
        uint64_t* row = bits + static_cast<uint64_t>(j - j0) * words_per_row;
        const uint64_t c = static_cast<uint64_t>(base - i0);
        const unsigned shift = static_cast<unsigned>(c & 63);
        row[c >> 6] |= mask << shift;
        // Bits spilling into the next word are columns of the box, so that word exists.
        if (shift) {
            const uint64_t spill = mask >> (64 - shift);
            if (spill) row[(c >> 6) + 1] |= spill;
        }
    }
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

// Words of a row-major bitmap over the box (one spare word per row), saturated.
uint64_t bitmap_words(const CellBox& box) {
    if (box.empty()) return 0;
    const uint64_t rows = span(box.j0, box.j1);
    const uint64_t per_row = span(box.i0, box.i1) / 64 + 1;
    uint64_t out;
    if (__builtin_mul_overflow(rows, per_row, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
}

// Appends the cells of a row-major bitmap in cell order (i, then j) and zeroes it.
// Works through stripes of 64 columns: each 64-row block of a stripe is transposed, so
// that a word holds 64 consecutive rows of one column.
void drain_bitmap(uint64_t* bits, uint64_t words_per_row, const CellBox& box,
                  std::vector<Cell>& out) {
    const uint64_t rows = span(box.j0, box.j1);
    const uint64_t cols = span(box.i0, box.i1);
    out.reserve(out.size() + count_bits(bits, rows * words_per_row));
    const uint64_t blocks = (rows + 63) / 64;
    std::vector<uint64_t> stripe(blocks * 64);  // [block][column in stripe]
    std::vector<uint8_t> used(blocks);
    for (uint64_t cw = 0; cw * 64 < cols; ++cw) {
        bool any = false;
        for (uint64_t b = 0; b < blocks; ++b) {
            uint64_t* t = stripe.data() + b * 64;
            uint64_t seen = 0;
            for (uint64_t r = 0; r < 64; ++r) {
                const uint64_t row = b * 64 + r;
                uint64_t w = 0;
                if (row < rows) {
                    uint64_t& src = bits[row * words_per_row + cw];
                    w = src;
                    src = 0;
                }
                t[r] = w;
                seen |= w;
            }
            used[b] = seen != 0;
            if (seen) {
                transpose64(t);
                any = true;
            }
        }
        if (!any) continue;
        const uint64_t width = std::min<uint64_t>(64, cols - cw * 64);
        for (uint64_t c = 0; c < width; ++c) {
            const int64_t i = box.i0 + static_cast<int64_t>(cw * 64 + c);
            for (uint64_t b = 0; b < blocks; ++b) {
                if (!used[b]) continue;
                uint64_t x = stripe[b * 64 + c];
                const int64_t jbase = box.j0 + static_cast<int64_t>(b * 64);
                while (x) {
                    out.push_back(Cell{i, jbase + std::countr_zero(x)});
                    x &= x - 1;
                }
            }
        }
    }
}

// A bitmap pays when zeroing and scanning it costs little next to the cell tests.
bool want_bitmap(const CellBox& box, double candidates) {
    const uint64_t words = bitmap_words(box);
    if (words == 0 || words > kMaxBitmapCells / 64) return false;
    return words * 64 <= kSmallBox || static_cast<double>(words * 64) <= 32.0 * candidates;
}

}  // namespace

// Private access for the rasteriser.
struct AccumulatorAccess {
    static void add_segment(CellAccumulator& acc, const SegmentScan& s) {
        if (acc.words_per_row_ != 0 && contains(acc.box_, s.box)) {
            BitSink sink{acc.bits_.data(), acc.words_per_row_, acc.box_.i0, acc.box_.j0};
            scan_segment(s, sink);
        } else {
            ListSink sink{acc.list_};
            scan_segment(s, sink);
        }
    }
};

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

void CoverageExtent::add_segment(Point a, Point b, double hw, int64_t r) {
    double g;
    CellBox sb;
    if (!segment_box(a, b, hw, r, g, sb)) return;
    box.unite(sb);
    const double rd = static_cast<double>(r);
    const double along = (std::fabs(static_cast<double>(a.x) - static_cast<double>(b.x)) +
                          std::fabs(static_cast<double>(a.y) - static_cast<double>(b.y))) / rd;
    candidates += (along + 1.0) * (2.0 * std::fabs(g) / rd + 3.0);
}

void CoverageExtent::add_path(const Polyline& path, int64_t width_um, int64_t r) {
    const auto& p = path.points;
    const double hw = static_cast<double>(std::max<int64_t>(width_um, 0)) * 0.5;
    if (p.size() == 1) add_segment(p[0], p[0], hw, r);
    for (std::size_t k = 1; k < p.size(); ++k) add_segment(p[k - 1], p[k], hw, r);
}

void CellAccumulator::expect(const CoverageExtent& extent) {
    if (prepared_) return;
    prepared_ = true;
    if (!want_bitmap(extent.box, extent.candidates)) return;
    box_ = extent.box;
    words_per_row_ = span(box_.i0, box_.i1) / 64 + 1;
    const uint64_t words = span(box_.j0, box_.j1) * words_per_row_;
    // bits_ is all zero whenever the accumulator is fresh (take() clears what it reads).
    if (bits_.size() < words) bits_.resize(static_cast<std::size_t>(words));
}

bool CellAccumulator::empty() const noexcept {
    if (!list_.empty()) return false;
    if (words_per_row_ == 0) return true;
    const uint64_t words = span(box_.j0, box_.j1) * words_per_row_;
    for (uint64_t w = 0; w < words; ++w)
        if (bits_[w]) return false;
    return true;
}

void CellAccumulator::add_all(const CellSet& s) {
    for (const Cell& c : s) add(c);
}

CellSet CellAccumulator::take() {
    CellSet out;
    if (!list_.empty()) {
        CellBox lb{list_[0].i, list_[0].i, list_[0].j, list_[0].j};
        if (list_.size() >= 4096) {
            for (const Cell& c : list_) {
                lb.i0 = std::min(lb.i0, c.i);
                lb.i1 = std::max(lb.i1, c.i);
                lb.j0 = std::min(lb.j0, c.j);
                lb.j1 = std::max(lb.j1, c.j);
            }
        }
        const uint64_t lw = bitmap_words(lb);
        if (list_.size() >= 4096 && words_per_row_ == 0 && lw <= kMaxBitmapCells / 64 &&
            lw <= static_cast<uint64_t>(list_.size())) {
            // Dense enough: a bitmap sorts and de-duplicates in linear time.
            const uint64_t wpr = span(lb.i0, lb.i1) / 64 + 1;
            if (bits_.size() < lw) bits_.resize(static_cast<std::size_t>(lw));
            for (const Cell& c : list_) {
                const uint64_t ci = static_cast<uint64_t>(c.i - lb.i0);
                bits_[static_cast<uint64_t>(c.j - lb.j0) * wpr + (ci >> 6)] |= uint64_t{1} << (ci & 63);
            }
            list_.clear();
            drain_bitmap(bits_.data(), wpr, lb, out);
        } else {
            std::sort(list_.begin(), list_.end());
            list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
            out.swap(list_);
        }
    }
    if (words_per_row_ != 0) {
        if (out.empty()) {
            drain_bitmap(bits_.data(), words_per_row_, box_, out);
        } else {
            // Cells outside the announced box: merge them with the bitmap's.
            CellSet from_bits;
            drain_bitmap(bits_.data(), words_per_row_, box_, from_bits);
            CellSet merged;
            merged.reserve(out.size() + from_bits.size());
            std::set_union(out.begin(), out.end(), from_bits.begin(), from_bits.end(),
                           std::back_inserter(merged));
            out.swap(merged);
        }
    }
    list_.clear();
    prepared_ = false;
    words_per_row_ = 0;
    box_ = CellBox{};
    return out;
}

void rasterize_segment(CellAccumulator& out, Point a, Point b, double hw, int64_t r) {
    // Every cell whose centre lies in the square inscribed in the cover disc around a is
    // covered: at least floor(g / r)^2 cells. From 2^30 cells across, that is more than
    // any cell set can hold (2^60 cells of 16 bytes), so fail now rather than after
    // exhausting memory.
    const double g = hw + kHalfDiagonal * static_cast<double>(r);
    if (g >= 0x1p30 * static_cast<double>(r)) throw std::bad_alloc();
    if (!out.prepared()) {
        CoverageExtent e;
        e.add_segment(a, b, hw, r);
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

LayerOccupancy denote_layer(const lo::Layer& layer, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) extent.add_path(tp.path, tp.width_um, r);
    CellAccumulator acc;
    acc.expect(extent);
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) rasterize_path(acc, tp.path, tp.width_um, r);
    return LayerOccupancy{layer.z_um, r, acc.take()};
}

Occupancy denote(const lo::Program& p, int64_t resolution_um) {
    return pool::map<LayerOccupancy>(p.layers.size(), [&](std::size_t i) {
        return denote_layer(p.layers[i], resolution_um);
    });
}

namespace {

LayerDeposit deposit_layer(const lo::Layer& layer, int64_t r) {
    LayerDeposit out{layer.z_um, r, {}};
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) extent.add_path(tp.path, tp.width_um, r);
    const CellBox box = extent.box;
    const uint64_t area = box.area();
    // Dense counters over the layer's box when it is small next to the work; else collect
    // every toolpath's cells and count runs after sorting.
    const bool dense = area != 0 && area <= (uint64_t{1} << 32) &&
                       (area <= kSmallBox || static_cast<double>(area) <= 4.0 * extent.candidates);
    std::vector<uint32_t> counts;
    std::vector<Cell> all;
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
                                   [&](std::size_t i) { return deposit_layer(p.layers[i], r); });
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
    if (occ.empty()) return "{\n  \"layers\": []\n}";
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
    std::string out;
    out.reserve(total);
    prefer_huge_pages(out.data(), total);
    out.resize(total);
    char* base = out.data();
    put(base, kHead);
    pool::for_each_index(n, [&](std::size_t i) {
        char* end = write_layer(base + offsets[i], occ[i], texts[i], i + 1 == n);
        if (end != base + offsets[i] + texts[i].size) throw std::logic_error("occupancy text length");
    });
    put(base + total - kTail.size(), kTail);
    return out;
}

}  // namespace vesk
