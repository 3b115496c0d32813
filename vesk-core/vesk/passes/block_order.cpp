#include "vesk/passes/block_order.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace vesk {

namespace {

struct P {
    double x, y;
};

// Differences taken in double: any two int64 coordinates, no overflow.
inline double dist(P a, P b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

inline P start_of(const OrderBlock& b) { return {static_cast<double>(b.sx), static_cast<double>(b.sy)}; }
inline P end_of(const OrderBlock& b) { return {static_cast<double>(b.ex), static_cast<double>(b.ey)}; }
inline P entry(const OrderBlock& b, bool rev) { return rev ? end_of(b) : start_of(b); }
inline P exit(const OrderBlock& b, bool rev) { return rev ? start_of(b) : end_of(b); }

// A 2-d tree over points, with deletion: each node counts its live points, so that the
// nearest-live query skips emptied subtrees. Ties between equally near points go to the one
// met first, which depends only on the input (leaves hold their points in id order).
class PointTree {
public:
    explicit PointTree(std::vector<P> pts) : pts_(std::move(pts)) {
        const uint32_t n = static_cast<uint32_t>(pts_.size());
        idx_.resize(n);
        for (uint32_t i = 0; i < n; ++i) idx_[i] = i;
        leaf_of_.assign(n, 0);
        nodes_.reserve(n / (kLeaf / 2) + 2);
        if (n) build(0, n, UINT32_MAX);
    }

    std::size_t size() const { return pts_.size(); }
    P point(uint32_t id) const { return pts_[id]; }

    void remove(uint32_t id) {
        for (uint32_t v = leaf_of_[id]; v != UINT32_MAX; v = nodes_[v].parent) --nodes_[v].alive;
        dead_.resize(pts_.size(), 0);
        dead_[id] = 1;
    }

    // The live point nearest to q (UINT32_MAX when none is left).
    uint32_t nearest(P q) const {
        uint32_t best = UINT32_MAX;
        double best_d2 = std::numeric_limits<double>::infinity();
        if (nodes_.empty()) return best;
        uint32_t stack[128];
        int top = 0;
        stack[top++] = 0;
        while (top) {
            const Node& nd = nodes_[stack[--top]];
            if (!nd.alive || box_d2(nd, q) >= best_d2) continue;
            if (nd.left == UINT32_MAX) {
                for (uint32_t k = nd.lo; k < nd.hi; ++k) {
                    const uint32_t id = idx_[k];
                    if (!dead_.empty() && dead_[id]) continue;
                    const double dx = pts_[id].x - q.x, dy = pts_[id].y - q.y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 < best_d2) best_d2 = d2, best = id;
                }
                continue;
            }
            // The nearer child is searched first: pushed last.
            const Node& l = nodes_[nd.left];
            const Node& r = nodes_[nd.right];
            if (box_d2(l, q) <= box_d2(r, q)) {
                stack[top++] = nd.right;
                stack[top++] = nd.left;
            } else {
                stack[top++] = nd.left;
                stack[top++] = nd.right;
            }
        }
        return best;
    }

    // Up to k points nearest to q other than those `skip` rejects, nearest first, appended
    // to `out`. Visits O(k log n) nodes on spread-out input, whatever the duplicates.
    template <class Skip>
    void k_nearest(P q, uint32_t k, Skip&& skip, std::vector<uint32_t>& out,
                   std::vector<std::pair<double, uint32_t>>& heap) const {
        heap.clear();
        if (nodes_.empty() || k == 0) return;
        auto worst = [&] {
            return heap.size() < k ? std::numeric_limits<double>::infinity() : heap.front().first;
        };
        uint32_t stack[128];
        int top = 0;
        stack[top++] = 0;
        while (top) {
            const Node& nd = nodes_[stack[--top]];
            if (box_d2(nd, q) >= worst()) continue;
            if (nd.left == UINT32_MAX) {
                for (uint32_t i = nd.lo; i < nd.hi; ++i) {
                    const uint32_t id = idx_[i];
                    if (skip(id)) continue;
                    const double dx = pts_[id].x - q.x, dy = pts_[id].y - q.y;
                    const double d2 = dx * dx + dy * dy;
                    if (d2 >= worst()) continue;
                    if (heap.size() == k) {
                        std::pop_heap(heap.begin(), heap.end());
                        heap.pop_back();
                    }
                    heap.emplace_back(d2, id);
                    std::push_heap(heap.begin(), heap.end());
                }
                continue;
            }
            const Node& l = nodes_[nd.left];
            const Node& r = nodes_[nd.right];
            if (box_d2(l, q) <= box_d2(r, q)) {
                stack[top++] = nd.right;
                stack[top++] = nd.left;
            } else {
                stack[top++] = nd.left;
                stack[top++] = nd.right;
            }
        }
        std::sort_heap(heap.begin(), heap.end());
        for (const auto& [d2, id] : heap) out.push_back(id);
    }

private:
    static constexpr uint32_t kLeaf = 8;
    struct Node {
        double x0, x1, y0, y1;  // bounding box
        uint32_t lo, hi;        // range of idx_
        uint32_t left = UINT32_MAX, right = UINT32_MAX, parent = UINT32_MAX;
        uint32_t alive = 0;
    };

    static double box_d2(const Node& nd, P q) {
        const double dx = q.x < nd.x0 ? nd.x0 - q.x : (q.x > nd.x1 ? q.x - nd.x1 : 0.0);
        const double dy = q.y < nd.y0 ? nd.y0 - q.y : (q.y > nd.y1 ? q.y - nd.y1 : 0.0);
        return dx * dx + dy * dy;
    }

    // Iterative, so that the depth of the input (all points equal, on a line...) cannot
    // exhaust the call stack; a median split keeps the depth near log2(n / kLeaf).
    void build(uint32_t lo, uint32_t hi, uint32_t parent) {
        struct Job {
            uint32_t lo, hi, parent;
            bool is_left;
        };
        std::vector<Job> jobs{{lo, hi, parent, false}};
        while (!jobs.empty()) {
            const Job j = jobs.back();
            jobs.pop_back();
            const uint32_t v = static_cast<uint32_t>(nodes_.size());
            nodes_.push_back(Node{});
            Node nd;
            nd.lo = j.lo, nd.hi = j.hi, nd.parent = j.parent, nd.alive = j.hi - j.lo;
            nd.x0 = nd.y0 = std::numeric_limits<double>::infinity();
            nd.x1 = nd.y1 = -std::numeric_limits<double>::infinity();
            for (uint32_t i = j.lo; i < j.hi; ++i) {
                const P p = pts_[idx_[i]];
                nd.x0 = std::min(nd.x0, p.x), nd.x1 = std::max(nd.x1, p.x);
                nd.y0 = std::min(nd.y0, p.y), nd.y1 = std::max(nd.y1, p.y);
            }
            if (j.parent != UINT32_MAX) (j.is_left ? nodes_[j.parent].left : nodes_[j.parent].right) = v;
            if (j.hi - j.lo <= kLeaf) {
                std::sort(idx_.begin() + j.lo, idx_.begin() + j.hi);
                for (uint32_t i = j.lo; i < j.hi; ++i) leaf_of_[idx_[i]] = v;
                nodes_[v] = nd;
                continue;
            }
            const bool by_x = nd.x1 - nd.x0 >= nd.y1 - nd.y0;
            const uint32_t mid = j.lo + (j.hi - j.lo) / 2;
            // A total order (coordinate, then id): the split does not depend on how the
            // library's selection treats equal keys.
            std::nth_element(idx_.begin() + j.lo, idx_.begin() + mid, idx_.begin() + j.hi,
                             [&](uint32_t a, uint32_t b) {
                                 const double ka = by_x ? pts_[a].x : pts_[a].y;
                                 const double kb = by_x ? pts_[b].x : pts_[b].y;
                                 return ka < kb || (ka == kb && a < b);
                             });
            nodes_[v] = nd;
            jobs.push_back({mid, j.hi, v, false});
            jobs.push_back({j.lo, mid, v, true});
        }
    }

    std::vector<P> pts_;
    std::vector<uint32_t> idx_;
    std::vector<uint32_t> leaf_of_;
    std::vector<uint8_t> dead_;
    std::vector<Node> nodes_;
};

// Endpoint ids of a run's tree: 2i is the start of the run's i-th block, 2i+1 its end.
// A block that is not reversible has only its start in the tree.
struct Visit {
    uint32_t block;
    uint8_t rev;
};

// Nearest-neighbour walk over blocks[first, last) from `at`; appends to `out`.
void nearest_neighbour_run(std::span<const OrderBlock> blocks, uint32_t first, uint32_t last, P& at,
                           std::vector<Visit>& out) {
    const uint32_t m = last - first;
    if (m == 1) {
        const OrderBlock& b = blocks[first];
        const bool rev = b.reversible && dist(at, end_of(b)) < dist(at, start_of(b));
        out.push_back({first, static_cast<uint8_t>(rev)});
        at = exit(b, rev);
        return;
    }
    std::vector<P> pts;
    std::vector<uint32_t> owner;  // tree id -> 2 * local block + (is end)
    pts.reserve(2 * static_cast<std::size_t>(m));
    owner.reserve(2 * static_cast<std::size_t>(m));
    for (uint32_t i = 0; i < m; ++i) {
        const OrderBlock& b = blocks[first + i];
        pts.push_back(start_of(b));
        owner.push_back(2 * i);
        if (b.reversible) {
            pts.push_back(end_of(b));
            owner.push_back(2 * i + 1);
        }
    }
    std::vector<uint32_t> tree_id(2 * static_cast<std::size_t>(m), UINT32_MAX);
    for (uint32_t t = 0; t < owner.size(); ++t) tree_id[owner[t]] = t;
    PointTree tree(std::move(pts));
    for (uint32_t step = 0; step < m; ++step) {
        const uint32_t t = tree.nearest(at);
        const uint32_t local = owner[t] / 2;
        const bool rev = owner[t] & 1;
        tree.remove(tree_id[2 * local]);
        if (tree_id[2 * local + 1] != UINT32_MAX) tree.remove(tree_id[2 * local + 1]);
        out.push_back({first + local, static_cast<uint8_t>(rev)});
        at = exit(blocks[first + local], rev);
    }
}

double travel_of(P at, std::span<const OrderBlock> blocks, const std::vector<Visit>& v) {
    double t = 0.0;
    for (const Visit& x : v) {
        const OrderBlock& b = blocks[x.block];
        t += dist(at, entry(b, x.rev));
        at = exit(b, x.rev);
    }
    return t;
}

}  // namespace

double block_travel(int64_t x0, int64_t y0, std::span<const OrderBlock> blocks,
                    std::span<const uint32_t> order, std::span<const uint8_t> reversed) {
    P at{static_cast<double>(x0), static_cast<double>(y0)};
    double t = 0.0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const OrderBlock& b = blocks[order[i]];
        const bool rev = i < reversed.size() && reversed[i];
        t += dist(at, entry(b, rev));
        at = exit(b, rev);
    }
    return t;
}

BlockOrderResult order_blocks(int64_t x0, int64_t y0, std::span<const OrderBlock> blocks,
                              const BlockOrderOptions& opt) {
    (void)opt;
    if (blocks.size() >= UINT32_MAX) throw std::length_error("order_blocks: more than 2^32 - 2 blocks");
    const P origin{static_cast<double>(x0), static_cast<double>(y0)};
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    std::vector<Visit> given(n);
    for (uint32_t i = 0; i < n; ++i) given[i] = {i, 0};

    std::vector<Visit> nn;
    nn.reserve(n);
    P at = origin;
    for (uint32_t first = 0; first < n;) {
        uint32_t last = first + 1;
        while (last < n && blocks[last].group == blocks[first].group) ++last;
        nearest_neighbour_run(blocks, first, last, at, nn);
        first = last;
    }

    BlockOrderResult r;
    r.travel_original_um = travel_of(origin, blocks, given);
    r.travel_nn_um = travel_of(origin, blocks, nn);
    const std::vector<Visit>& best = r.travel_nn_um < r.travel_original_um ? nn : given;
    r.travel_um = std::min(r.travel_nn_um, r.travel_original_um);
    r.order.resize(n);
    r.reversed.resize(n);
    for (uint32_t i = 0; i < n; ++i) r.order[i] = best[i].block, r.reversed[i] = best[i].rev;
    return r;
}

}  // namespace vesk
