#include "vesk/passes/block_order.hpp"

#include <algorithm>
#include <chrono>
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

// What the search minimises per link: its length, plus a fixed step for a link longer than a
// threshold (a retraction the travel will need, say, in equivalent distance).
struct LinkCost {
    double over = std::numeric_limits<double>::infinity();
    double step = 0.0;
    double operator()(P a, P b) const {
        const double d = dist(a, b);
        return d > over ? d + step : d;
    }
};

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
    // The points leaf by leaf: neighbouring queries in this order hit the same nodes.
    const std::vector<uint32_t>& leaf_order() const { return idx_; }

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

double travel_of(P at, std::span<const OrderBlock> blocks, const std::vector<Visit>& v, const LinkCost& cost) {
    double t = 0.0;
    for (const Visit& x : v) {
        const OrderBlock& b = blocks[x.block];
        t += cost(at, entry(b, x.rev));
        at = exit(b, x.rev);
    }
    return t;
}


// ---- Exact order of a small run --------------------------------------------------------

constexpr uint32_t kExactMax = 8;
constexpr uint32_t kPiece = 1u << 15;             // blocks searched together
constexpr uint64_t kDefaultEvalsPerBlock = 500;   // default work bound, per block

// The shortest visit of seg (m <= kExactMax) from `from`, ending at `to` when given: dynamic
// programming over (visited set, last block, its orientation). Rewrites seg in place.
void exact_order(std::span<const OrderBlock> blocks, std::vector<Visit>& seg, P from, const P* to,
                 const LinkCost& link) {
    const uint32_t m = static_cast<uint32_t>(seg.size());
    const uint32_t full = (1u << m) - 1;
    const double inf = std::numeric_limits<double>::infinity();
    // cost[mask][2*last + rev]; parent state for the walk back.
    std::vector<double> cost((std::size_t{1} << m) * 2 * m, inf);
    std::vector<uint16_t> from_state(cost.size(), UINT16_MAX);
    auto at = [&](uint32_t mask, uint32_t s) { return (static_cast<std::size_t>(mask) * 2 * m) + s; };
    for (uint32_t b = 0; b < m; ++b)
        for (uint32_t rev = 0; rev < 2; ++rev) {
            const OrderBlock& ob = blocks[seg[b].block];
            if (rev && !ob.reversible) continue;
            cost[at(1u << b, 2 * b + rev)] = link(from, entry(ob, rev));
        }
    for (uint32_t mask = 1; mask <= full; ++mask)
        for (uint32_t s = 0; s < 2 * m; ++s) {
            const double c = cost[at(mask, s)];
            if (c == inf) continue;
            const P here = exit(blocks[seg[s / 2].block], s & 1);
            for (uint32_t b = 0; b < m; ++b) {
                if (mask & (1u << b)) continue;
                const OrderBlock& ob = blocks[seg[b].block];
                for (uint32_t rev = 0; rev < 2; ++rev) {
                    if (rev && !ob.reversible) continue;
                    const double nc = c + link(here, entry(ob, rev));
                    double& slot = cost[at(mask | (1u << b), 2 * b + rev)];
                    if (nc < slot) slot = nc, from_state[at(mask | (1u << b), 2 * b + rev)] = static_cast<uint16_t>(s);
                }
            }
        }
    double best = inf;
    uint32_t best_s = 0;
    bool found = false;
    for (uint32_t s = 0; s < 2 * m; ++s) {
        double c = cost[at(full, s)];
        if (c == inf) continue;
        if (to) c += link(exit(blocks[seg[s / 2].block], s & 1), *to);
        if (!found || c < best) best = c, best_s = s, found = true;
    }
    if (!found) return;  // every order costs more than a double holds: keep the one given
    std::vector<Visit> out(m);
    uint32_t mask = full, s = best_s;
    for (uint32_t k = m; k-- > 0;) {
        out[k] = {seg[s / 2].block, static_cast<uint8_t>(s & 1)};
        const uint16_t prev = from_state[at(mask, s)];
        mask &= ~(1u << (s / 2));
        s = prev;
    }
    seg = std::move(out);
}

// ---- Local search ----------------------------------------------------------------------

// Work bound and clock of one call, shared by its segments.
struct Effort {
    uint64_t evals_left = 0;
    bool timed = false;
    std::chrono::steady_clock::time_point deadline;
    uint32_t tick = 0;
    bool spent() {
        if (evals_left == 0) return true;
        if (timed && ++tick % 256 == 0 && std::chrono::steady_clock::now() >= deadline) evals_left = 0;
        return evals_left == 0;
    }
};

// splitmix64: a small deterministic generator (seeded from the caller's seed).
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// One segment: an open path of m blocks from a fixed point, optionally to a fixed point (the
// next segment's first entry). Moves: reversing a stretch of reversible blocks, moving a
// chain of 1-3 blocks elsewhere (flipped or not), each found from the neighbour lists of the
// blocks' end points and taken when it shortens the path.
class Segment {
public:
    Segment(std::span<const OrderBlock> blocks, std::vector<Visit>& seg, P from, const P* to, const LinkCost& link)
        : blocks_(blocks), seg_(seg), from_(from), has_to_(to != nullptr), to_(to ? *to : P{}), link_(link) {
        m_ = static_cast<uint32_t>(seg.size());
        ord_.resize(m_);
        pos_.resize(m_);
        rev_.resize(m_);
        pt_.resize(2 * static_cast<std::size_t>(m_));
        reversible_.resize(m_);
        gid_.resize(m_);
        double extent = std::max(std::fabs(from.x), std::fabs(from.y));
        if (to) extent = std::max({extent, std::fabs(to->x), std::fabs(to->y)});
        for (uint32_t k = 0; k < m_; ++k) {
            const OrderBlock& b = blocks[seg[k].block];
            gid_[k] = seg[k].block;
            extent = std::max({extent, std::fabs(static_cast<double>(b.sx)),
                               std::fabs(static_cast<double>(b.sy)), std::fabs(static_cast<double>(b.ex)),
                               std::fabs(static_cast<double>(b.ey))});
            ord_[k] = k, pos_[k] = k, rev_[k] = seg[k].rev;
            pt_[2 * k] = start_of(b), pt_[2 * k + 1] = end_of(b);
            reversible_[k] = b.reversible;
        }
        // A move's gain is a sum of six distances, each rounded within a few ulps of the
        // largest coordinate: smaller gains are noise, which must not be taken forever.
        min_gain_ = 1e-6 + 1e-14 * extent;
        fixed_before_.resize(m_ + 1);
        recount(0, m_);
        build_neighbours();
    }

    void run(Effort& effort, Rng& rng) {
        double total = 0.0;
        for (uint32_t k = 0; k <= m_; ++k) total += edge(k);
        if (total == 0.0) return;  // nothing to shorten (all blocks at one point, say)
        queued_.assign(m_, 1);
        queue_.resize(m_);
        for (uint32_t k = 0; k < m_; ++k) queue_[k] = k;
        for (uint32_t k = m_; k > 1; --k) std::swap(queue_[k - 1], queue_[rng.below(k)]);
        settle(effort);
        if (m_ >= kKickMin) kicks(effort, rng);
        for (uint32_t k = 0; k < m_; ++k) seg_[k] = {gid_[ord_[k]], rev_[ord_[k]]};
    }

    // Improving moves from the queued blocks until none is left; returns the change of travel.
    double settle(Effort& effort) {
        double change = 0.0;
        std::size_t head = 0;
        while (head < queue_.size() && !effort.spent()) {
            const uint32_t a = queue_[head++];
            queued_[a] = 0;
            if (head > (std::size_t{1} << 16) && head * 2 > queue_.size()) {
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            touched_.clear();
            const double d = improve(a, effort);
            if (d == 0.0) continue;
            change += d;
            for (uint32_t t : touched_) queue(t);
        }
        for (std::size_t k = head; k < queue_.size(); ++k) queued_[queue_[k]] = 0;
        queue_.clear();
        return change;
    }

    void queue(uint32_t block) {
        if (!queued_[block]) queued_[block] = 1, queue_.push_back(block);
    }

    // Once no single move helps: swap two short neighbouring stretches at a random place,
    // settle again from there and keep the result only if the whole is shorter, else undo
    // it, until the work bound is spent. The seed chooses the places.
    void kicks(Effort& effort, Rng& rng) {
        uint32_t failures = 0;
        while (!effort.spent() && failures < kKickPatience * m_) {
            journal_on_ = true;
            journal_.clear();
            saved_.clear();
            const uint32_t a = rng.below(m_ - 2);
            const uint32_t span = std::min<uint32_t>(kKickSpan, m_ - a);
            const uint32_t b = a + 1 + rng.below(span - 2);
            const uint32_t c = b + 1 + rng.below(a + span - b);  // swap [a, b) and [b, c)
            double before = 0.0, after = 0.0;
            for (uint32_t k = a; k <= c; ++k) before += edge(k);
            effort.evals_left -= std::min<uint64_t>(effort.evals_left, c - a);
            record(a, c);
            std::rotate(ord_.begin() + a, ord_.begin() + b, ord_.begin() + c);
            for (uint32_t k = a; k < c; ++k) pos_[ord_[k]] = k;
            recount(a, c);
            for (uint32_t k = a; k <= c; ++k) after += edge(k);
            for (uint32_t k : {a, a + (c - b) - 1, a + (c - b), c - 1})
                if (k < m_) queue(ord_[k]);
            if (a > 0) queue(ord_[a - 1]);
            if (c < m_) queue(ord_[c]);
            const double change = (after - before) + settle(effort);
            journal_on_ = false;
            if (change < -min_gain_) {
                failures = 0;
                continue;
            }
            ++failures;
            undo();
        }
    }

    // Keeps positions [lo, hi) as they are before a change, for undo().
    void record(uint32_t lo, uint32_t hi) {
        if (!journal_on_) return;
        journal_.push_back({lo, hi, static_cast<uint32_t>(saved_.size())});
        for (uint32_t k = lo; k < hi; ++k) saved_.push_back({ord_[k], rev_[ord_[k]]});
    }

    void undo() {
        for (std::size_t j = journal_.size(); j-- > 0;) {
            const Span& sp = journal_[j];
            for (uint32_t k = sp.lo; k < sp.hi; ++k) {
                const Visit& v = saved_[sp.at + (k - sp.lo)];
                ord_[k] = v.block, rev_[v.block] = v.rev, pos_[v.block] = k;
            }
            recount(sp.lo, sp.hi);
            saved_.resize(sp.at);
        }
        journal_.clear();
    }

private:
    // Entry and exit of position k as it stands; position -1 is the start, m the end.
    P in_at(uint32_t k) const { return pt_[2 * ord_[k] + rev_[ord_[k]]]; }
    P out_at(uint32_t k) const { return pt_[2 * ord_[k] + 1 - rev_[ord_[k]]]; }
    P out_before(uint32_t k) const { return k == 0 ? from_ : out_at(k - 1); }
    // The cost of arriving from p at position k (k == m: the end, free when open).
    double arrive(P p, uint32_t k) const {
        if (k == m_) return has_to_ ? link_(p, to_) : 0.0;
        return link_(p, in_at(k));
    }
    double edge(uint32_t k) const { return arrive(out_before(k), k); }  // into position k

    bool all_reversible(uint32_t i, uint32_t j) const { return fixed_before_[j + 1] == fixed_before_[i]; }
    void recount(uint32_t lo, uint32_t hi) {  // fixed_before_ over positions [lo, hi)
        for (uint32_t k = lo; k < hi; ++k) fixed_before_[k + 1] = fixed_before_[k] + (reversible_[ord_[k]] ? 0 : 1);
    }

    void build_neighbours() {
        k_ = m_ > 1 ? std::min<uint32_t>(kNeighbours, 2 * (m_ - 1)) : 0;
        nbr_.assign(2 * static_cast<std::size_t>(m_) * k_, 0);
        nbr_count_.assign(2 * static_cast<std::size_t>(m_), 0);
        if (!k_) return;
        PointTree tree(pt_);
        std::vector<uint32_t> found;
        std::vector<std::pair<double, uint32_t>> heap;
        for (uint32_t e : tree.leaf_order()) {
            found.clear();
            tree.k_nearest(pt_[e], k_, [&](uint32_t id) { return id / 2 == e / 2; }, found, heap);
            std::copy(found.begin(), found.end(), nbr_.begin() + static_cast<std::ptrdiff_t>(e) * k_);
            nbr_count_[e] = static_cast<uint8_t>(found.size());
        }
    }

    struct Move {
        double delta = 0.0;
        uint8_t kind = 0;  // 1: reverse [i, j]; 2: move chain [i, i + len) to gap p, flipped or not
        uint32_t i = 0, j = 0, p = 0;
        bool flip = false;
    };

    // Reversal of positions [i, j].
    void try_reverse(uint32_t i, uint32_t j, Move& best, Effort& effort) {
        if (i > j || j >= m_) return;
        --effort.evals_left;
        const P before = out_before(i);
        // The stretch's last block, flipped, leaves from where its first one entered.
        const double d = link_(before, out_at(j)) + arrive(in_at(i), j + 1) - edge(i) - edge(j + 1);
        if (d < best.delta && all_reversible(i, j)) best = Move{d, 1, i, j, 0, false};
    }

    // Chain of positions [i, i + len) moved to the gap before position p (p < i or p > i + len).
    void try_chain(uint32_t i, uint32_t len, uint32_t p, bool flip, Move& best, Effort& effort) {
        const uint32_t e = i + len - 1;
        if (e >= m_ || (p >= i && p <= e + 1) || p > m_) return;
        --effort.evals_left;
        const P chain_in = flip ? out_at(e) : in_at(i);
        const P chain_out = flip ? in_at(i) : out_at(e);
        const P before_chain = out_before(i);
        const double removed = arrive(before_chain, e + 1) - edge(i) - edge(e + 1);
        const P gap_from = out_before(p);
        const double inserted = link_(gap_from, chain_in) + arrive(chain_out, p) - edge(p);
        const double d = removed + inserted;
        if (d < best.delta && (!flip || all_reversible(i, e))) best = Move{d, 2, i, len, p, flip};
    }

    // Tries the moves that put block a beside block c, the best one taken.
    double improve(uint32_t a, Effort& effort) {
        Move best;
        best.delta = -min_gain_;
        const uint32_t i = pos_[a];
        // Both ends of a often have the same blocks near them: each is tried once.
        uint32_t seen[2 * kNeighbours];
        uint32_t n_seen = 0;
        for (uint32_t e = 2 * a; e < 2 * a + 2; ++e)
            for (std::size_t t = std::size_t{e} * k_, stop = t + nbr_count_[e]; t < stop; ++t) {
                const uint32_t c = nbr_[t] / 2;
                if (std::find(seen, seen + n_seen, c) != seen + n_seen) continue;
                seen[n_seen++] = c;
                if (effort.evals_left < kEvalsPerNeighbour) {
                    effort.evals_left = 0;
                    return apply(best);
                }
                const uint32_t q = pos_[c];
                // Reversals that make a and c adjacent.
                if (q > i) {
                    try_reverse(i + 1, q, best, effort);
                    try_reverse(i, q - 1, best, effort);
                } else {
                    try_reverse(q + 1, i, best, effort);
                    try_reverse(q, i - 1, best, effort);
                }
                // Chains holding a at either end, put beside c with a next to it: a first
                // after c or reversed before it, a last before c or reversed after it.
                for (uint32_t len = 1; len <= 3; ++len) {
                    try_chain(i, len, q + 1, false, best, effort);
                    try_chain(i, len, q, true, best, effort);
                    if (i + 1 >= len) {
                        try_chain(i + 1 - len, len, q, false, best, effort);
                        try_chain(i + 1 - len, len, q + 1, true, best, effort);
                    }
                }
            }
        // The block itself flipped in place.
        try_reverse(i, i, best, effort);
        return apply(best);
    }

    // Makes the move; returns its change of travel (0: none).
    double apply(const Move& mv) {
        if (mv.kind == 0) return 0.0;
        if (mv.kind == 1) {
            record(mv.i, mv.j + 1);
            note(mv.i), note(mv.j);
            if (mv.i > 0) note(mv.i - 1);
            if (mv.j + 1 < m_) note(mv.j + 1);
            std::reverse(ord_.begin() + mv.i, ord_.begin() + mv.j + 1);
            for (uint32_t k = mv.i; k <= mv.j; ++k) rev_[ord_[k]] ^= 1, pos_[ord_[k]] = k;
            return mv.delta;
        }
        const uint32_t i = mv.i, len = mv.j, p = mv.p, e = i + len - 1;
        for (uint32_t k : {i > 0 ? i - 1 : UINT32_MAX, i, e, e + 1, p > 0 ? p - 1 : UINT32_MAX, p})
            if (k < m_) note(k);
        if (p < i) record(p, e + 1);
        else record(i, p);
        uint32_t chain[3];
        for (uint32_t k = 0; k < len; ++k) chain[k] = ord_[i + k];
        if (mv.flip) {
            std::reverse(chain, chain + len);
            for (uint32_t k = 0; k < len; ++k) rev_[chain[k]] ^= 1;
        }
        uint32_t lo, hi;
        if (p < i) {  // shift [p, i) right by len
            std::move_backward(ord_.begin() + p, ord_.begin() + i, ord_.begin() + e + 1);
            std::copy(chain, chain + len, ord_.begin() + p);
            lo = p, hi = e + 1;
        } else {  // shift (e, p) left by len
            std::move(ord_.begin() + e + 1, ord_.begin() + p, ord_.begin() + i);
            std::copy(chain, chain + len, ord_.begin() + (p - len));
            lo = i, hi = p;
        }
        for (uint32_t k = lo; k < hi; ++k) pos_[ord_[k]] = k;
        recount(lo, hi);
        return mv.delta;
    }

    void note(uint32_t k) { touched_.push_back(ord_[k]); }

    static constexpr uint32_t kNeighbours = 8;
    static constexpr uint32_t kKickMin = 12;      // shorter pieces: single moves say it all
    static constexpr uint32_t kKickSpan = 30;     // positions a kick may rearrange
    static constexpr uint32_t kKickPatience = 4;  // failed kicks in a row per block before giving up
    static constexpr uint64_t kEvalsPerNeighbour = 16;  // at most 14 moves are tried per neighbour

    std::span<const OrderBlock> blocks_;
    std::vector<Visit>& seg_;
    P from_;
    bool has_to_;
    P to_;
    LinkCost link_;
    double min_gain_ = 0.0;  // below this a change is rounding, not travel
    uint32_t m_ = 0;
    std::vector<uint32_t> gid_;        // local block -> block index
    std::vector<uint32_t> ord_, pos_;  // position -> local block, local block -> position
    std::vector<uint8_t> rev_;         // per local block
    std::vector<P> pt_;                // 2b: start of local block b, 2b + 1: its end
    std::vector<uint8_t> reversible_;
    std::vector<uint32_t> fixed_before_;  // blocks that are not reversible before each position
    uint32_t k_ = 0;
    std::vector<uint32_t> nbr_;         // k_ slots per end point, nearest first
    std::vector<uint8_t> nbr_count_;    // slots used
    std::vector<uint32_t> touched_;
    std::vector<uint32_t> queue_;
    std::vector<uint8_t> queued_;
    struct Span {
        uint32_t lo, hi, at;
    };
    bool journal_on_ = false;
    std::vector<Span> journal_;
    std::vector<Visit> saved_;
};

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
    if (blocks.size() >= UINT32_MAX) throw std::length_error("order_blocks: more than 2^32 - 2 blocks");
    const P origin{static_cast<double>(x0), static_cast<double>(y0)};
    const uint32_t n = static_cast<uint32_t>(blocks.size());
    LinkCost cost;
    // At most 1e18 µm a step: with int64 coordinates every sum of links stays finite.
    if (opt.step_um > 0.0) cost.over = opt.step_over_um, cost.step = std::min(opt.step_um, 1e18);
    std::vector<Visit> given(n);
    for (uint32_t i = 0; i < n; ++i) given[i] = {i, 0};
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t first = 0; first < n;) {
        uint32_t last = first + 1;
        while (last < n && blocks[last].group == blocks[first].group) ++last;
        runs.emplace_back(first, last);
        first = last;
    }

    std::vector<Visit> nn;
    nn.reserve(n);
    P at = origin;
    for (const auto& [first, last] : runs) nearest_neighbour_run(blocks, first, last, at, nn);

    BlockOrderResult r;
    r.travel_original_um = travel_of(origin, blocks, given, cost);
    r.travel_nn_um = travel_of(origin, blocks, nn, cost);
    std::vector<Visit> cur;
    if (opt.local_search && n > 1) {
        cur = nn;
        Effort effort;
        const uint64_t total = opt.max_evals ? opt.max_evals : kDefaultEvalsPerBlock * uint64_t{n};
        if (opt.budget_s > 0.0) {
            effort.timed = true;
            effort.deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(std::min(opt.budget_s, 1e9)));
        }
        Rng rng{opt.seed};
        uint64_t carry = 0;
        at = origin;
        for (const auto& [first, last] : runs) {
            const uint32_t m = last - first;
            std::span<Visit> run(cur.data() + first, m);
            // The walk from here, or the order as given where that is shorter.
            std::vector<Visit> given_run(given.begin() + first, given.begin() + last);
            std::vector<Visit> walk(run.begin(), run.end());
            if (travel_of(at, blocks, given_run, cost) < travel_of(at, blocks, walk, cost))
                std::copy(given_run.begin(), given_run.end(), run.begin());
            if (m >= 2 && m <= kExactMax) {
                std::vector<Visit> seg(run.begin(), run.end());
                exact_order(blocks, seg, at, nullptr, cost);
                std::copy(seg.begin(), seg.end(), run.begin());
            } else if (m > kExactMax) {
                // Long runs are searched in consecutive pieces, each between fixed ends, so
                // that a move's cost stays bounded by the piece and memory by its size.
                for (uint32_t c0 = 0; c0 < m; c0 += kPiece) {
                    const uint32_t c1 = std::min(m, c0 + kPiece);
                    const P from = c0 == 0 ? at : exit(blocks[run[c0 - 1].block], run[c0 - 1].rev);
                    P to{};
                    if (c1 < m) to = entry(blocks[run[c1].block], run[c1].rev);
                    const uint64_t share = static_cast<uint64_t>(
                        static_cast<long double>(total) * (c1 - c0) / n);
                    effort.evals_left = share + carry;
                    if (effort.evals_left < share) effort.evals_left = UINT64_MAX;
                    std::vector<Visit> seg(run.begin() + c0, run.begin() + c1);
                    Segment piece(blocks, seg, from, c1 < m ? &to : nullptr, cost);
                    piece.run(effort, rng);
                    std::copy(seg.begin(), seg.end(), run.begin() + c0);
                    carry = effort.evals_left;
                }
            }
            at = exit(blocks[run[m - 1].block], run[m - 1].rev);
        }
    }
    // The shortest of the three, the given order on ties.
    const std::vector<Visit>* best = &given;
    r.travel_um = r.travel_original_um;
    if (r.travel_nn_um < r.travel_um) best = &nn, r.travel_um = r.travel_nn_um;
    if (!cur.empty()) {
        const double t = travel_of(origin, blocks, cur, cost);
        if (t < r.travel_um) best = &cur, r.travel_um = t;
    }
    r.order.resize(n);
    r.reversed.resize(n);
    for (uint32_t i = 0; i < n; ++i) r.order[i] = (*best)[i].block, r.reversed[i] = (*best)[i].rev;
    return r;
}

}  // namespace vesk
