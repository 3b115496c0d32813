#include "vesk/distance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vesk {

namespace {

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

// The first integer position strictly after boundary z, limited to [0, w].
inline uint64_t first_after(double z, uint64_t w) {
    if (!(z >= 0.0)) return 0;
    if (z >= static_cast<double>(w)) return w;
    return static_cast<uint64_t>(z) + 1;
}

// Row pass for one row: the lower envelope of the parabolas f[c] + (q - c)^2 over the
// columns c in `cols` (the only finite entries of the row), written back over the row.
// Boundaries between parabolas are computed as in the reference transform: integer
// numerator and denominator, the division in double precision. They are exact enough:
// a boundary's rounding error times the slope between two parabolas stays far below one
// for any box of at most 2^32 cells, and two parabolas that differ by less than one at
// an integer position are equal there, so the output is the exact minimum.
template <class T>
void row_pass(T* row, const uint32_t* cols, std::size_t m, uint64_t w, uint32_t* apex, double* bound,
              int64_t* fval) {
    std::size_t k = 0;
    apex[0] = cols[0];
    fval[0] = static_cast<int64_t>(row[cols[0]]);
    bound[0] = -std::numeric_limits<double>::infinity();
    for (std::size_t t = 1; t < m; ++t) {
        const int64_t q = cols[t];
        const int64_t fq = static_cast<int64_t>(row[q]);
        double s;
        for (;;) {
            const int64_t p = apex[k];
            s = static_cast<double>(fq + (q + p) * (q - p) - fval[k]) / static_cast<double>(2 * q - 2 * p);
            if (k == 0 || bound[k] < s) break;
            --k;
        }
        ++k;
        apex[k] = static_cast<uint32_t>(q);
        fval[k] = fq;
        bound[k] = s;
    }
    uint64_t start = 0;
    for (std::size_t a = 0; a <= k; ++a) {
        const uint64_t stop = a == k ? w : first_after(bound[a + 1], w);
        const int64_t p = apex[a];
        const int64_t f = fval[a];
        for (uint64_t q = start; q < stop; ++q) {
            const int64_t d = static_cast<int64_t>(q) - p;
            row[q] = static_cast<T>(f + d * d);
        }
        if (stop > start) start = stop;
    }
}

template <class T>
void transform(std::vector<T>& values, const CellSet& s, const CellBox& box, uint64_t w, uint64_t h,
               const std::vector<uint32_t>& cols, std::vector<uint32_t>& apex, std::vector<double>& bound,
               std::vector<int64_t>& fval) {
    values.resize(w * h);
    T* v = values.data();
    column_pass(v, s, box, w, h);
    for (uint64_t r = 0; r < h; ++r)
        row_pass(v + r * w, cols.data(), cols.size(), w, apex.data(), bound.data(), fval.data());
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

    cols_.clear();
    for (const Cell& c : s) {
        const auto col = static_cast<uint32_t>(c.i - box.i0);
        if (cols_.empty() || cols_.back() != col) cols_.push_back(col);
    }
    apex_.resize(cols_.size());
    bound_.resize(cols_.size() + 1);
    fval_.resize(cols_.size());
    if (narrow_mode_) {
        wide_ = std::vector<int64_t>();
        transform(narrow_, s, box, w, h, cols_, apex_, bound_, fval_);
    } else {
        narrow_ = std::vector<uint32_t>();
        transform(wide_, s, box, w, h, cols_, apex_, bound_, fval_);
    }
}

std::size_t DistanceField::bytes_held() const noexcept {
    return narrow_.capacity() * sizeof(uint32_t) + wide_.capacity() * sizeof(int64_t) +
           cols_.capacity() * sizeof(uint32_t) + apex_.capacity() * sizeof(uint32_t) +
           bound_.capacity() * sizeof(double) + fval_.capacity() * sizeof(int64_t);
}

void DistanceField::release() {
    // Assigning {} would keep the capacity.
    narrow_ = std::vector<uint32_t>();
    wide_ = std::vector<int64_t>();
    cols_ = std::vector<uint32_t>();
    apex_ = std::vector<uint32_t>();
    bound_ = std::vector<double>();
    fval_ = std::vector<int64_t>();
    w_ = h_ = 0;
    box_ = CellBox{};
}

}  // namespace vesk
