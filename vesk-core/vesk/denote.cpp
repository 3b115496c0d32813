#include "vesk/denote.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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
// Columns tested per batch along a row.
constexpr int kChunk = 256;

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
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
int64_t sat_i64(double v, int64_t nan_value) {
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
    double rd = 1, hd = 0, g2 = 0;
    double sx = 0, sy = 0, dx = 0, dy = 0, B = 0;
    // 0: test the whole box; 1: horizontal, skip rows farther than G; 2: band per row.
    int mode = 0;
    double G = 0, k = 0, half = 0;
    // Every column index of the box converts to double exactly (|i| < 2^53).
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

bool prepare_segment(Point a, Point b, double hw, int64_t r, SegmentScan& s) {
    double g;
    if (!segment_box(a, b, hw, r, g, s.box)) return false;
    s.rd = static_cast<double>(r);
    s.hd = static_cast<double>(r / 2);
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
    s.exact_index = s.box.i0 > -0x1p53 && s.box.i1 < 0x1p53;

    // Narrowing. A cell passes only if fl(d2) <= fl(g2). The projected point (px, py) is
    // a rounded point of the line, off it by at most a few ulps of max(|sx|, |dx|, ...),
    // and fl(d2) underestimates the true squared distance by at most a few ulps; so a
    // passing centre lies within G of the infinite line. The row band below is widened
    // by the rounding of its own computation, and the +-1 column margin covers rounding
    // of the column index, which stays below a quarter column while |i| <= 2^49. So the
    // narrowing only drops cells the plain box scan would also drop.
    const double ga = std::fabs(g);
    const double Mp = std::max(std::max(std::fabs(s.sx), std::fabs(s.sy)),
                               std::max(std::fabs(s.dx), std::fabs(s.dy)));
    s.G = ga + kSlack * (ga + Mp);
    if (s.B > 0 && s.dy == 0) {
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

// Tests columns base .. base+m-1 of row Y; mask[k] = 1 where the cell is covered.
template <bool Degenerate, bool ExactIndex>
void test_columns(const SegmentScan& s, double Y, int64_t base, int m, uint8_t* mask) {
    const double rd = s.rd, hd = s.hd, sx = s.sx, sy = s.sy, dx = s.dx, dy = s.dy, B = s.B,
                 g2 = s.g2;
    const double bd = static_cast<double>(base);
    if constexpr (Degenerate) {
        const double ey = Y - sy;
        const double ey2 = ey * ey;
        for (int k = 0; k < m; ++k) {
            const double id = ExactIndex ? bd + static_cast<double>(k)
                                         : static_cast<double>(base + k);
            const double X = id * rd + hd;
            const double ex = X - sx;
            const double d2 = ex * ex + ey2;
            mask[k] = g2 >= d2;
        }
    } else {
        // (Y - sy) * dy is the same for the whole row.
        const double row = (Y - sy) * dy;
        for (int k = 0; k < m; ++k) {
            const double id = ExactIndex ? bd + static_cast<double>(k)
                                         : static_cast<double>(base + k);
            const double X = id * rd + hd;
            double t = ((X - sx) * dx + row) / B;
            t = t < 0.0 ? 0.0 : t;
            t = t > 1.0 ? 1.0 : t;
            const double px = dx * t + sx;
            const double py = t * dy + sy;
            const double ey = Y - py;
            const double ex = X - px;
            const double d2 = ey * ey + ex * ex;
            mask[k] = g2 >= d2;
        }
    }
}

template <class Sink>
void scan_row(const SegmentScan& s, int64_t j, double Y, int64_t c0, int64_t c1, Sink& sink) {
    alignas(64) uint8_t mask[kChunk];
    int64_t base = c0;
    for (;;) {
        const uint64_t left = static_cast<uint64_t>(c1) - static_cast<uint64_t>(base);
        const int m = left >= kChunk - 1 ? kChunk : static_cast<int>(left) + 1;
        if (s.B == 0) {
            if (s.exact_index) test_columns<true, true>(s, Y, base, m, mask);
            else test_columns<true, false>(s, Y, base, m, mask);
        } else {
            if (s.exact_index) test_columns<false, true>(s, Y, base, m, mask);
            else test_columns<false, false>(s, Y, base, m, mask);
        }
        sink.emit(base, j, mask, m);
        if (static_cast<uint64_t>(m - 1) == left) break;
        base += m;
    }
}

template <class Sink>
void scan_segment(const SegmentScan& s, Sink& sink) {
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
            c0 = std::max(c0, sat_sub(sat_i64(std::floor((lo - s.hd) / s.rd), kMin), 1));
            c1 = std::min(c1, sat_add(sat_i64(std::ceil((hi - s.hd) / s.rd), kMax), 1));
            skip = c0 > c1;
        }
        if (!skip) scan_row(s, j, Y, c0, c1, sink);
        if (j == s.box.j1) break;
    }
}

struct ListSink {
    std::vector<Cell>& list;
    void emit(int64_t base, int64_t j, const uint8_t* mask, int m) {
        for (int k = 0; k < m; ++k)
            if (mask[k]) list.push_back(Cell{base + k, j});
    }
};

struct BitSink {
    uint64_t* bits;
    uint64_t words_per_col;
    int64_t i0, j0;
    void emit(int64_t base, int64_t j, const uint8_t* mask, int m) {
        const uint64_t cj = static_cast<uint64_t>(j - j0);
        uint64_t* p = bits + static_cast<uint64_t>(base - i0) * words_per_col + (cj >> 6);
        const uint64_t bit = uint64_t{1} << (cj & 63);
        for (int k = 0; k < m; ++k) p[static_cast<uint64_t>(k) * words_per_col] |= bit & (0 - uint64_t{mask[k]});
    }
};

bool contains(const CellBox& outer, const CellBox& inner) {
    return inner.i0 >= outer.i0 && inner.i1 <= outer.i1 && inner.j0 >= outer.j0 &&
           inner.j1 <= outer.j1;
}

// Sorted, de-duplicated copy of a bitmap box scan; zeroes the words it reads.
void drain_bitmap(uint64_t* bits, uint64_t words_per_col, const CellBox& box,
                  std::vector<Cell>& out) {
    const uint64_t cols = span(box.i0, box.i1);
    const uint64_t words = cols * words_per_col;
    std::size_t count = 0;
    for (uint64_t w = 0; w < words; ++w) count += static_cast<std::size_t>(std::popcount(bits[w]));
    out.reserve(out.size() + count);
    for (uint64_t ci = 0; ci < cols; ++ci) {
        const int64_t i = box.i0 + static_cast<int64_t>(ci);
        uint64_t* col = bits + ci * words_per_col;
        for (uint64_t w = 0; w < words_per_col; ++w) {
            uint64_t x = col[w];
            if (!x) continue;
            col[w] = 0;
            const int64_t jbase = box.j0 + static_cast<int64_t>(w * 64);
            do {
                out.push_back(Cell{i, jbase + std::countr_zero(x)});
                x &= x - 1;
            } while (x);
        }
    }
}

// Words of a column-major bitmap over the box, saturated.
uint64_t bitmap_words(const CellBox& box) {
    if (box.empty()) return 0;
    const uint64_t cols = span(box.i0, box.i1);
    const uint64_t per_col = span(box.j0, box.j1) / 64 + 1;
    uint64_t out;
    if (__builtin_mul_overflow(cols, per_col, &out)) return std::numeric_limits<uint64_t>::max();
    return out;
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
        if (acc.words_per_col_ != 0 && contains(acc.box_, s.box)) {
            BitSink sink{acc.bits_.data(), acc.words_per_col_, acc.box_.i0, acc.box_.j0};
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
    words_per_col_ = span(box_.j0, box_.j1) / 64 + 1;
    const uint64_t words = span(box_.i0, box_.i1) * words_per_col_;
    // bits_ is all zero whenever the accumulator is fresh (take() clears what it reads).
    if (bits_.size() < words) bits_.resize(static_cast<std::size_t>(words));
}

bool CellAccumulator::empty() const noexcept {
    if (!list_.empty()) return false;
    if (words_per_col_ == 0) return true;
    const uint64_t words = span(box_.i0, box_.i1) * words_per_col_;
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
        if (list_.size() >= 4096 && words_per_col_ == 0 && lw <= kMaxBitmapCells / 64 &&
            lw <= static_cast<uint64_t>(list_.size())) {
            // Dense enough: a bitmap sorts and de-duplicates in linear time.
            const uint64_t wpc = span(lb.j0, lb.j1) / 64 + 1;
            const uint64_t words = span(lb.i0, lb.i1) * wpc;
            if (bits_.size() < words) bits_.resize(static_cast<std::size_t>(words));
            for (const Cell& c : list_) {
                const uint64_t cj = static_cast<uint64_t>(c.j - lb.j0);
                bits_[static_cast<uint64_t>(c.i - lb.i0) * wpc + (cj >> 6)] |= uint64_t{1} << (cj & 63);
            }
            list_.clear();
            drain_bitmap(bits_.data(), wpc, lb, out);
        } else {
            std::sort(list_.begin(), list_.end());
            list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
            out.swap(list_);
        }
    }
    if (words_per_col_ != 0) {
        if (out.empty()) {
            drain_bitmap(bits_.data(), words_per_col_, box_, out);
        } else {
            // Cells outside the announced box: merge them with the bitmap's.
            CellSet from_bits;
            drain_bitmap(bits_.data(), words_per_col_, box_, from_bits);
            CellSet merged;
            merged.reserve(out.size() + from_bits.size());
            std::set_union(out.begin(), out.end(), from_bits.begin(), from_bits.end(),
                           std::back_inserter(merged));
            out.swap(merged);
        }
    }
    list_.clear();
    prepared_ = false;
    words_per_col_ = 0;
    box_ = CellBox{};
    return out;
}

void rasterize_segment(CellAccumulator& out, Point a, Point b, double hw, int64_t r) {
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

int decimal_width(int64_t v) {  // characters of v in decimal, sign included
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    int n = v < 0 ? 2 : 1;
    while (u >= 10) {
        u /= 10;
        ++n;
    }
    return n;
}

char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

char* put_i64(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }

}  // namespace

std::string occupancy_to_json(const Occupancy& occ) {
    std::string out;
    if (occ.empty()) {
        out = "{\n  \"layers\": []\n}";
        return out;
    }
    constexpr std::string_view kCellOpen = "        [\n          ";
    constexpr std::string_view kCellMid = ",\n          ";
    constexpr std::string_view kCellClose = "\n        ]";
    constexpr std::size_t kCellFixed = kCellOpen.size() + kCellMid.size() + kCellClose.size() + 2;
    constexpr std::size_t kLayerFixed = 160;  // braces, keys and indentation of one layer

    std::size_t pos = 0;
    out.resize(32);
    char* p = out.data();
    p = put(p, "{\n  \"layers\": [\n");
    pos = static_cast<std::size_t>(p - out.data());
    for (std::size_t li = 0; li < occ.size(); ++li) {
        const LayerOccupancy& layer = occ[li];
        const CellSet& cells = layer.cells;
        // Widest numbers of this layer: i from the ends (cells are sorted by i), j by a scan.
        int wi = 1, wj = 1;
        if (!cells.empty()) {
            wi = std::max(decimal_width(cells.front().i), decimal_width(cells.back().i));
            int64_t jmin = cells[0].j, jmax = cells[0].j;
            for (const Cell& c : cells) {
                jmin = std::min(jmin, c.j);
                jmax = std::max(jmax, c.j);
            }
            wj = std::max(decimal_width(jmin), decimal_width(jmax));
        }
        const std::size_t need =
            kLayerFixed + cells.size() * (kCellFixed + static_cast<std::size_t>(wi + wj));
        if (out.size() - pos < need) out.resize(std::max(out.size() * 2, pos + need));
        p = out.data() + pos;
        p = put(p, "    {\n      \"z_um\": ");
        p = put_i64(p, layer.z_um);
        p = put(p, ",\n      \"resolution_um\": ");
        p = put_i64(p, layer.resolution_um);
        if (cells.empty()) {
            p = put(p, ",\n      \"cells\": []\n    }");
        } else {
            p = put(p, ",\n      \"cells\": [\n");
            for (std::size_t k = 0; k < cells.size(); ++k) {
                if (k) p = put(p, ",\n");
                p = put(p, kCellOpen);
                p = put_i64(p, cells[k].i);
                p = put(p, kCellMid);
                p = put_i64(p, cells[k].j);
                p = put(p, kCellClose);
            }
            p = put(p, "\n      ]\n    }");
        }
        if (li + 1 < occ.size()) p = put(p, ",\n");
        else p = put(p, "\n");
        pos = static_cast<std::size_t>(p - out.data());
    }
    if (out.size() - pos < 8) out.resize(pos + 8);
    p = out.data() + pos;
    p = put(p, "  ]\n}");
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

}  // namespace vesk
