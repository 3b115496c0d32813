#include "vesk/denote/distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vesk {

namespace {

__extension__ using Int128 = __int128;

// Column pass over the whole array, row by row so that every step is a contiguous,
// vectorisable sweep: after it, a column holding cells of the set has at each row the
// squared distance to the nearest of them in that column. Columns without such cells
// keep a value that the row pass never reads (it only reads columns in `cols`).
template <class T>
void column_pass(T* v, const CellSet& s, const CellBox& box, uint64_t w, uint64_t h) {
    // Linear distances first, with h meaning "none yet"; squared at the end.
    const T far = static_cast<T>(h);
    std::fill(v, v + w * h, far);
    for (const Cell& c : s) v[static_cast<uint64_t>(c.i - box.i0) + static_cast<uint64_t>(c.j - box.j0) * w] = 0;
    for (uint64_t r = 1; r < h; ++r) {
        const T* prev = v + (r - 1) * w;
        T* cur = v + r * w;
        for (uint64_t c = 0; c < w; ++c) {
            const T down = static_cast<T>(prev[c] + 1);
            cur[c] = down < cur[c] ? down : cur[c];
        }
    }
    for (uint64_t r = h - 1; r-- > 0;) {
        T* cur = v + r * w;
        T* next = cur + w;
        for (uint64_t c = 0; c < w; ++c) {
            const T up = static_cast<T>(next[c] + 1);
            cur[c] = up < cur[c] ? up : cur[c];
            next[c] = static_cast<T>(next[c] * next[c]);  // done with it: square
        }
    }
    for (uint64_t c = 0; c < w; ++c) v[c] = static_cast<T>(v[c] * v[c]);
}

// Row pass for one row: the lower envelope of the parabolas f[c] + (q - c)^2 over the
// columns c in `cols` (the only finite entries of the row), written back over the row.
// This is the reference transform with its boundaries kept as exact fractions
// (numerator, positive denominator) and compared by cross-multiplication in `Wide`
// instead of being divided out in double precision: no division in the inner loops, and
// the envelope is exact by construction, so every value is the exact minimum.
template <class T, class Wide>
void row_pass(T* row, const uint32_t* cols, std::size_t m, uint64_t w, uint32_t* apex, int64_t* fval,
              int64_t* zn, int64_t* zd) {
    std::size_t k = 0;
    apex[0] = cols[0];
    fval[0] = static_cast<int64_t>(row[cols[0]]);
    for (std::size_t t = 1; t < m; ++t) {
        const int64_t q = cols[t];
        const int64_t fq = static_cast<int64_t>(row[q]);
        int64_t sn, sd;
        for (;;) {
            const int64_t p = apex[k];
            sn = fq + (q + p) * (q - p) - fval[k];
            sd = 2 * (q - p);
            // Drop the last apex while its boundary z_k >= s (apex 0 has z = -infinity).
            if (k == 0 || static_cast<Wide>(zn[k]) * sd < static_cast<Wide>(sn) * zd[k]) break;
            --k;
        }
        ++k;
        apex[k] = static_cast<uint32_t>(q);
        fval[k] = fq;
        zn[k] = sn;
        zd[k] = sd;
    }
    // Apex a serves the positions q with z_a < q <= z_(a+1), as in the reference (which
    // advances to the next apex while its boundary is below q). Each range is found once
    // and then filled without tests.
    uint64_t start = 0;
    for (std::size_t a = 0; a <= k && start < w; ++a) {
        uint64_t stop = w;
        if (a < k) {
            // The first q with q * zd > zn: estimated in double, then settled exactly.
            const int64_t n = zn[a + 1], d = zd[a + 1];
            const double est = std::floor(static_cast<double>(n) / static_cast<double>(d)) + 1.0;
            if (est <= 0.0) {
                stop = 0;
            } else if (est <= static_cast<double>(w)) {
                auto c = static_cast<int64_t>(est);
                while (c > 0 && static_cast<Wide>(c - 1) * d > static_cast<Wide>(n)) --c;
                while (static_cast<Wide>(c) * d <= static_cast<Wide>(n)) ++c;
                stop = std::min<uint64_t>(static_cast<uint64_t>(c), w);
            }
        }
        const int64_t p = apex[a];
        const int64_t f = fval[a];
        for (uint64_t q = start; q < stop; ++q) {
            const int64_t dq = static_cast<int64_t>(q) - p;
            row[q] = static_cast<T>(f + dq * dq);
        }
        if (stop > start) start = stop;
    }
}

template <class T, class Wide>
void transform(std::vector<T>& values, const CellSet& s, const CellBox& box, uint64_t w, uint64_t h,
               const std::vector<uint32_t>& cols, std::vector<uint32_t>& apex, std::vector<int64_t>& fval,
               std::vector<int64_t>& zn, std::vector<int64_t>& zd) {
    values.resize(w * h);
    T* v = values.data();
    column_pass(v, s, box, w, h);
    for (uint64_t r = 0; r < h; ++r)
        row_pass<T, Wide>(v + r * w, cols.data(), cols.size(), w, apex.data(), fval.data(), zn.data(), zd.data());
}

}  // namespace

void DistanceField::compute(const CellSet& s, const CellBox& box) {
    if (s.empty() || box.empty()) throw std::logic_error("distance field of an empty set or box");
    // Offsets within the box are kept in 32 bits.
    const uint64_t w = static_cast<uint64_t>(box.i1) - static_cast<uint64_t>(box.i0) + 1;
    const uint64_t h = static_cast<uint64_t>(box.j1) - static_cast<uint64_t>(box.j0) + 1;
    if (w == 0 || h == 0 || w > (uint64_t{1} << 31) || h > (uint64_t{1} << 31) || w * h > (uint64_t{1} << 32))
        throw std::length_error("distance field box too large");
    box_ = box;
    w_ = w;
    h_ = h;
    // 32-bit values whenever the largest squared distance of the box, (w-1)^2 + (h-1)^2,
    // fits: half the memory traffic of 64-bit values, and the same numbers.
    const uint64_t largest = (w - 1) * (w - 1) + (h - 1) * (h - 1);
    narrow_mode_ = largest < std::numeric_limits<uint32_t>::max() && h < std::numeric_limits<uint32_t>::max();

    const uint64_t values_bytes = w * h * (narrow_mode_ ? sizeof(uint32_t) : sizeof(int64_t));
    if (values_bytes > held_.bytes()) {
        budget::Subject field;
        field.what = "a distance field";
        held_.resize(static_cast<std::size_t>(values_bytes), &field);
    }

    cols_.clear();
    for (const Cell& c : s) {
        const auto col = static_cast<uint32_t>(c.i - box.i0);
        if (cols_.empty() || cols_.back() != col) cols_.push_back(col);
    }
    apex_.resize(cols_.size());
    fval_.resize(cols_.size());
    zn_.resize(cols_.size());
    zd_.resize(cols_.size());
    if (narrow_mode_) {
        // Numerators stay below 2^34 and denominators below 2^18: products fit 64 bits.
        wide_ = std::vector<int64_t>();
        transform<uint32_t, int64_t>(narrow_, s, box, w, h, cols_, apex_, fval_, zn_, zd_);
    } else {
        narrow_ = std::vector<uint32_t>();
        transform<int64_t, Int128>(wide_, s, box, w, h, cols_, apex_, fval_, zn_, zd_);
    }
    held_.resize(narrow_.capacity() * sizeof(uint32_t) + wide_.capacity() * sizeof(int64_t));
}

std::size_t DistanceField::bytes_held() const noexcept {
    return narrow_.capacity() * sizeof(uint32_t) + wide_.capacity() * sizeof(int64_t) +
           cols_.capacity() * sizeof(uint32_t) + apex_.capacity() * sizeof(uint32_t) +
           (fval_.capacity() + zn_.capacity() + zd_.capacity()) * sizeof(int64_t);
}

void DistanceField::release() {
    // Assigning {} would keep the capacity.
    narrow_ = std::vector<uint32_t>();
    wide_ = std::vector<int64_t>();
    cols_ = std::vector<uint32_t>();
    apex_ = std::vector<uint32_t>();
    zn_ = std::vector<int64_t>();
    zd_ = std::vector<int64_t>();
    fval_ = std::vector<int64_t>();
    held_.reset();
    w_ = h_ = 0;
    box_ = CellBox{};
}

// ---- Nearest-cell search ----------------------------------------------------------------

namespace {

constexpr uint32_t kLeafCells = 8;

inline int64_t squared(int64_t dx, int64_t dy) { return dx * dx + dy * dy; }

// Squared distance from (x, y) to the nearest point of a box [x0, x1] x [y0, y1].
inline int64_t squared_to_box(int64_t x, int64_t y, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
    const int64_t dx = x < x0 ? x0 - x : x > x1 ? x - x1 : 0;
    const int64_t dy = y < y0 ? y0 - y : y > y1 ? y - y1 : 0;
    return squared(dx, dy);
}

}  // namespace

void NearestCells::build(const CellSet& s, const CellBox& box) {
    if (s.empty() || box.empty()) throw std::logic_error("nearest-cell search over an empty set or box");
    const uint64_t w = static_cast<uint64_t>(box.i1) - static_cast<uint64_t>(box.i0) + 1;
    const uint64_t h = static_cast<uint64_t>(box.j1) - static_cast<uint64_t>(box.j0) + 1;
    // Offsets below 2^31 keep every squared distance of the box below 2^63.
    if (w == 0 || h == 0 || w > (uint64_t{1} << 31) || h > (uint64_t{1} << 31) || s.size() >= (uint64_t{1} << 32))
        throw std::length_error("nearest-cell search box too large");
    box_ = box;
    pts_.resize(s.size());
    for (std::size_t k = 0; k < s.size(); ++k)
        pts_[k] = Pt{static_cast<int32_t>(s[k].i - box.i0), static_cast<int32_t>(s[k].j - box.j0)};
    nodes_.clear();
    nodes_.reserve(2 * (s.size() / kLeafCells + 1));
    build_node(0, static_cast<uint32_t>(s.size()));
    hint_ = 0;
}

uint32_t NearestCells::build_node(uint32_t begin, uint32_t end) {
    const auto at = static_cast<uint32_t>(nodes_.size());
    Node n{pts_[begin].x, pts_[begin].x, pts_[begin].y, pts_[begin].y, begin, end, 0, 0};
    for (uint32_t k = begin + 1; k < end; ++k) {
        n.x0 = std::min(n.x0, pts_[k].x);
        n.x1 = std::max(n.x1, pts_[k].x);
        n.y0 = std::min(n.y0, pts_[k].y);
        n.y1 = std::max(n.y1, pts_[k].y);
    }
    nodes_.push_back(n);
    if (end - begin <= kLeafCells) return at;
    // Median of the wider side: balanced, so the depth stays below 33.
    const uint32_t mid = begin + (end - begin) / 2;
    const bool by_x = static_cast<int64_t>(n.x1) - n.x0 >= static_cast<int64_t>(n.y1) - n.y0;
    if (by_x)
        std::nth_element(pts_.begin() + begin, pts_.begin() + mid, pts_.begin() + end,
                         [](const Pt& p, const Pt& q) { return p.x < q.x; });
    else
        std::nth_element(pts_.begin() + begin, pts_.begin() + mid, pts_.begin() + end,
                         [](const Pt& p, const Pt& q) { return p.y < q.y; });
    const uint32_t left = build_node(begin, mid);
    const uint32_t right = build_node(mid, end);
    nodes_[at].left = left;
    nodes_[at].right = right;
    return at;
}

int64_t NearestCells::squared_to_nearest(Cell c, uint64_t& work) {
    const int64_t x = c.i - box_.i0, y = c.j - box_.j0;
    // Any cell bounds the answer from above; the last answer is usually close to it.
    int64_t best = squared(x - pts_[hint_].x, y - pts_[hint_].y);
    if (best == 0) return 0;
    // Depth-first, nearer child first, each pending node with its distance from c (the
    // best may have improved since it was pushed); one pending sibling per level at most.
    struct Pending {
        uint32_t node;
        int64_t d;
    };
    Pending stack[72];
    std::size_t top = 0;
    {
        const Node& root = nodes_[0];
        stack[top++] = Pending{0, squared_to_box(x, y, root.x0, root.x1, root.y0, root.y1)};
    }
    while (top != 0) {
        const Pending next = stack[--top];
        ++work;
        if (next.d >= best) continue;
        const Node& n = nodes_[next.node];
        if (n.left == 0) {
            for (uint32_t k = n.begin; k < n.end; ++k) {
                const int64_t d = squared(x - pts_[k].x, y - pts_[k].y);
                if (d < best) {
                    best = d;
                    hint_ = k;
                }
            }
            work += n.end - n.begin;
            if (best == 0) return 0;
            continue;
        }
        const Node& l = nodes_[n.left];
        const Node& r = nodes_[n.right];
        const int64_t dl = squared_to_box(x, y, l.x0, l.x1, l.y0, l.y1);
        const int64_t dr = squared_to_box(x, y, r.x0, r.x1, r.y0, r.y1);
        const bool left_first = dl <= dr;
        const Pending near{left_first ? n.left : n.right, left_first ? dl : dr};
        const Pending far{left_first ? n.right : n.left, left_first ? dr : dl};
        if (far.d < best) stack[top++] = far;
        if (near.d < best) stack[top++] = near;
    }
    return best;
}

std::size_t NearestCells::bytes_held() const noexcept {
    return pts_.capacity() * sizeof(Pt) + nodes_.capacity() * sizeof(Node);
}

void NearestCells::release() {
    pts_ = std::vector<Pt>();
    nodes_ = std::vector<Node>();
    hint_ = 0;
    box_ = CellBox{};
}

}  // namespace vesk
