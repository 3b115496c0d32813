// Exact Euclidean distances to a cell set on the cell grid, by two methods that give the
// same numbers: a field over a whole box, and a search for a few cells.
//
// For every position (i, j) of a box the field holds the exact minimum, over the cells
// (si, sj) of a set, of (i - si)^2 + (j - sj)^2: the squared distance in cell units
// between cell centres. It is computed by the separable transform: a pass down every
// column (distance to the nearest cell of the set in that column), then the lower
// envelope of parabolas along every row. Time and memory are linear in the box area.
//
// The search (NearestCells) answers the same minimum for one position at a time from a
// k-d tree over the set: its cost follows the cells of the set and the positions asked
// for, not the box, which is what a set of a few cells spread over a large box needs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk/support/budget.hpp"
#include "vesk/denote/denote.hpp"

namespace vesk {

class DistanceField {
public:
    // Computes the field of `s` over `box`. `s` must be non-empty with every cell inside
    // `box`. Storage is kept for the next call.
    void compute(const CellSet& s, const CellBox& box);

    const CellBox& box() const noexcept { return box_; }
    uint64_t width() const noexcept { return w_; }
    uint64_t height() const noexcept { return h_; }

    // The squared distance at cell c, which must lie inside the box.
    int64_t at(Cell c) const noexcept {
        const uint64_t k = static_cast<uint64_t>(c.i - box_.i0) + static_cast<uint64_t>(c.j - box_.j0) * w_;
        return narrow_mode_ ? static_cast<int64_t>(narrow_[k]) : wide_[k];
    }

    // Calls f with the values, stored row by row (position (i, j) at index
    // (i - i0) + (j - j0) * width), as `const uint32_t*` when every squared distance of
    // the box fits 32 bits and as `const int64_t*` otherwise, so that hot loops read the
    // values without a per-cell test of the storage.
    template <class F>
    decltype(auto) visit(F&& f) const {
        if (narrow_mode_) return f(static_cast<const uint32_t*>(narrow_.data()));
        return f(static_cast<const int64_t*>(wide_.data()));
    }

    // Bytes held per box cell by the values (4 or 8) and the bytes of all storage kept.
    std::size_t bytes_per_cell() const noexcept { return narrow_mode_ ? 4 : 8; }
    std::size_t bytes_held() const noexcept;
    // Gives back the storage (a worker's field is released after an unusually large box).
    void release();

private:
    CellBox box_;
    uint64_t w_ = 0;
    uint64_t h_ = 0;
    bool narrow_mode_ = true;
    std::vector<uint32_t> narrow_;
    std::vector<int64_t> wide_;
    // Row pass: the columns holding cells of the set, and the envelope of one row: apex
    // columns, their values, and the boundary before each apex as a fraction zn / zd.
    std::vector<uint32_t> cols_;
    std::vector<uint32_t> apex_;
    std::vector<int64_t> fval_;
    std::vector<int64_t> zn_;
    std::vector<int64_t> zd_;
    // The values' storage, charged to the memory budget before it is allocated.
    budget::Reservation held_;
};

// Exact nearest-cell search over one cell set: a k-d tree of the set's cells, split at
// the median of the wider side, with the cells' bounding box per node. Positions asked
// for in cell order (neighbours one after the other) start from the previous answer, so
// that most searches visit a few nodes. Every search counts the nodes and cells it
// visits into a caller's work counter, so that a caller can give up on a set whose
// searches cost more than a field over the box would.
class NearestCells {
public:
    // Builds the tree over `s`, which must be non-empty with every cell inside `box`, a
    // box of at most 2^31 cells on either side. Storage is kept for the next call.
    void build(const CellSet& s, const CellBox& box);

    // The exact minimum of (i - si)^2 + (j - sj)^2 over the set's cells, for a position c
    // inside the box; adds the nodes and cells visited to `work`.
    int64_t squared_to_nearest(Cell c, uint64_t& work);

    std::size_t bytes_held() const noexcept;
    void release();

private:
    struct Pt {
        int32_t x, y;  // offsets from the box's corner
    };
    struct Node {
        int32_t x0, x1, y0, y1;  // bounding box of the node's cells
        uint32_t begin, end;      // its cells, pts_[begin, end)
        uint32_t left, right;     // children; 0 for a leaf (the root is nobody's child)
    };
    uint32_t build_node(uint32_t begin, uint32_t end);

    CellBox box_;
    std::vector<Pt> pts_;
    std::vector<Node> nodes_;
    uint32_t hint_ = 0;  // the cell that answered the last search
};

}  // namespace vesk
