/*
 * Tracks how much idle distance each reversal, neighbour swap and seam shift of a plan would save,
 * and refreshes those gains locally after an edit. The constructor numbers the moves layer by
 * layer and feeds the improving ones into a max tree, where a ring is represented by its best seam
 * alone. best reads the tree, move and action translate an index, and apply carries out the move
 * on these records, not on the plan they were built from. An index describes the current state:
 * after an apply the same number can mean a different edit.
 */
#include "vesk/passes/travel_moves.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vesk {

namespace {
// Tree value of a move that is not on offer; being below any finite gain, it never wins a maximum.
constexpr double kNone = -std::numeric_limits<double>::infinity();
bool closed(const std::vector<Point>& pts) { return pts.size() >= 3 && pts.front() == pts.back(); }
}  // namespace

// sqrt of the sum rather than hypot: coordinates are integers far below 2^26 mm-scale
// overflow, and this is the hot loop of every seam scan.
double TravelMoves::hop(const Point& a, const Point& b) {
    // Subtracting as integers first means that only the difference is rounded to double, not two
    // large coordinates.
    const double dx = static_cast<double>(b.x - a.x);
    const double dy = static_cast<double>(b.y - a.y);
    return std::sqrt(dx * dx + dy * dy);
}

// Works in two passes: the first lays out the index ranges and records endpoints, and the second
// computes gains, which need the total count and the finished tree storage.
TravelMoves::TravelMoves(const lo::Program& p) {
    layers_.resize(p.layers.size());
    uint64_t total = 0;
    for (std::size_t li = 0; li < p.layers.size(); ++li) {
        const lo::Layer& src = p.layers[li];
        LayerRec& L = layers_[li];
        L.z_um = src.z_um;
        L.begin = total;
        const std::size_t n = src.toolpaths.size();
        L.s.resize(n);
        L.e.resize(n);
        L.live.assign(n, 0);
        L.ring.resize(n);
        L.seam_before.assign(n, 0);
        L.sig.resize(n);
        // UINT64_MAX marks a ring with no seam in the tree, so the first compute_ring has nothing
        // to withdraw.
        L.ring_best.assign(n, {0.0, UINT64_MAX});
        uint64_t seams = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const lo::Toolpath& tp = src.toolpaths[k];
            const auto& pts = tp.path.points;
            if (tp.kind.is_travel()) L.travel_um += lo::polyline_length_um(tp.path);
            else ++L.extrusions;
            if (!pts.empty()) {
                L.live[k] = 1;
                L.s[k] = pts.front();
                L.e[k] = pts.back();
            }
            // Counts the seam moves of earlier toolpaths in this layer, which makes it the offset
            // of this one's block within the layer's seam range.
            L.seam_before[k] = seams;
            if (closed(pts)) {
                L.ring[k] = pts;
                ++L.rings;
                seams += seam_count(pts);
            }
        }
        // Reversals and swaps alternate: 3 toolpaths give 5 entries, reverse 0, swap 0-1, reverse
        // 1, swap 1-2, reverse 2. Seam moves follow them.
        L.n_order = n ? 2 * n - 1 : 0;
        total += L.n_order + seams;
        L.gap_um = layer_gaps(L);
        travel_total_ += L.travel_um;
        gap_total_ += L.gap_um;
    }
    gain_.assign(total, 0.0);
    improving_.assign(total, 0);
    while (leaves_ < total) leaves_ *= 2;
    // Leaves occupy leaves_ to 2 * leaves_ - 1 and the root is node 1. Padding leaves beyond total
    // stay at kNone.
    tree_.assign(2 * leaves_, kNone);
    for (LayerRec& L : layers_) {
        for (std::size_t j = 0; j < L.s.size(); ++j) compute_order(L, j);
        for (std::size_t k = 0; k < L.s.size(); ++k)
            if (!L.ring[k].empty()) compute_ring(L, k);
    }
}

// Returns the index just past the layer's last move. An empty layer has its begin equal to its
// end.
uint64_t TravelMoves::layer_end(std::size_t layer) const {
    if (layer >= layers_.size()) throw std::out_of_range("layer index out of range");
    return layer + 1 < layers_.size() ? layers_[layer + 1].begin : count();
}

TravelMoves::Move TravelMoves::move(uint64_t i) const {
    if (i >= count()) throw std::out_of_range("edit index out of range");
    // Finds the last layer whose begin is at most i. Empty layers share their begin with the layer
    // after them, so taking the last one skips them.
    auto it = std::upper_bound(layers_.begin(), layers_.end(), i,
                               [](uint64_t v, const LayerRec& L) { return v < L.begin; });
    const std::size_t li = static_cast<std::size_t>(it - layers_.begin()) - 1;
    const LayerRec& L = layers_[li];
    const uint64_t local = i - L.begin;
    Move m;
    m.layer = li;
    if (local < L.n_order) {
        m.kind = local % 2 ? Kind::Swap : Kind::Reverse;
        m.toolpath = local / 2;
        return m;
    }
    const uint64_t r = local - L.n_order;
    // The same search within the layer: with seam_before {0, 0, 3}, r = 2 selects toolpath 1 and
    // vertex 3, because toolpath 0 owns no seams. Vertices count from 1 since vertex 0 is the
    // present seam.
    auto k = std::upper_bound(L.seam_before.begin(), L.seam_before.end(), r) - L.seam_before.begin() - 1;
    m.kind = Kind::Seam;
    m.toolpath = static_cast<uint64_t>(k);
    m.vertex = r - L.seam_before[static_cast<std::size_t>(k)] + 1;
    return m;
}

Action TravelMoves::action_of(const Move& m) {
    switch (m.kind) {
        case Kind::Reverse: return ReversePath{m.layer, m.toolpath};
        case Kind::Swap: return SwapToolpaths{m.layer, m.toolpath, m.toolpath + 1};
        case Kind::Seam: break;
    }
    return RelocateSeam{m.layer, m.toolpath, m.vertex};
}

Action TravelMoves::action(uint64_t i) const { return action_of(move(i)); }

// Looks strictly before k for a toolpath that has points; -1 means there is none.
long TravelMoves::prev_live(const LayerRec& L, long k) const {
    for (--k; k >= 0; --k)
        if (L.live[static_cast<std::size_t>(k)]) return k;
    return -1;
}

// Looks strictly after k; the toolpath count n means there is none, so callers must test the
// result before indexing with it.
long TravelMoves::next_live(const LayerRec& L, long k) const {
    const long n = static_cast<long>(L.s.size());
    for (++k; k < n; ++k)
        if (L.live[static_cast<std::size_t>(k)]) return k;
    return n;
}

// Sums the hops between consecutive live toolpaths from p to q inclusive. The bounds may be the
// sentinels -1 and n, which contribute no hop.
double TravelMoves::window_gaps(const LayerRec& L, long p, long q) const {
    double total = 0.0;
    const long n = static_cast<long>(L.s.size());
    long prev = p >= 0 ? p : -1;
    for (long k = std::max(p + 1, 0L); k <= std::min(q, n - 1); ++k) {
        if (!L.live[static_cast<std::size_t>(k)]) continue;
        if (prev >= 0) total += hop(L.e[static_cast<std::size_t>(prev)], L.s[static_cast<std::size_t>(k)]);
        prev = k;
    }
    return total;
}

double TravelMoves::layer_gaps(const LayerRec& L) const {
    double total = -0.0;
    long prev = -1;
    for (std::size_t k = 0; k < L.s.size(); ++k) {
        if (!L.live[k]) continue;
        if (prev >= 0) total += hop(L.e[static_cast<std::size_t>(prev)], L.s[k]);
        prev = static_cast<long>(k);
    }
    return total;
}

// Measures the gaps again from the endpoints, without the rounding that gap_total_ gathers through
// repeated updates. The stored travel lengths are reused, since reversing or reordering paths does
// not alter them.
double TravelMoves::idle_um_fresh() const {
    double total = -0.0;
    for (const LayerRec& L : layers_) total += L.travel_um + layer_gaps(L);
    return total;
}

void TravelMoves::set_gain(LayerRec& L, uint64_t i, double g) {
    const uint8_t was = improving_[i];
    const uint8_t now = g > kMinGainUm ? 1 : 0;
    gain_[i] = g;
    improving_[i] = now;
    // Counters move only when the flag flips, so recomputing an unchanged move does not count it
    // twice.
    if (was != now) {
        if (now) ++improving_total_, ++L.improving;
        else --improving_total_, --L.improving;
    }
}

// Positive means shorter. On a line, with the previous end at 0, this path running 10 to 2 and the
// next start at 12, the hops fall from 10 + 10 to 2 + 2, a gain of 16. A missing neighbour drops
// its hop from both sums.
double TravelMoves::reverse_gain(const LayerRec& L, std::size_t j) const {
    if (!L.live[j]) return 0.0;
    const long p = prev_live(L, static_cast<long>(j)), q = next_live(L, static_cast<long>(j));
    const bool hp = p >= 0, hq = q < static_cast<long>(L.s.size());
    double now = 0.0, then = 0.0;
    if (hp) {
        now += hop(L.e[static_cast<std::size_t>(p)], L.s[j]);
        then += hop(L.e[static_cast<std::size_t>(p)], L.e[j]);
    }
    if (hq) {
        now += hop(L.e[j], L.s[static_cast<std::size_t>(q)]);
        then += hop(L.s[j], L.s[static_cast<std::size_t>(q)]);
    }
    return now - then;
}

double TravelMoves::swap_gain(const LayerRec& L, std::size_t j) const {
    const std::size_t k = j + 1;
    if (!L.live[j] || !L.live[k]) return 0.0;  // the order of the non-empty ones is kept
    const long p = prev_live(L, static_cast<long>(j)), q = next_live(L, static_cast<long>(k));
    const bool hp = p >= 0, hq = q < static_cast<long>(L.s.size());
    // Both paths keep their direction, so the hop between them changes from j's end to k's start
    // into k's end to j's start.
    double now = hop(L.e[j], L.s[k]), then = hop(L.e[k], L.s[j]);
    if (hp) {
        now += hop(L.e[static_cast<std::size_t>(p)], L.s[j]);
        then += hop(L.e[static_cast<std::size_t>(p)], L.s[k]);
    }
    if (hq) {
        now += hop(L.e[k], L.s[static_cast<std::size_t>(q)]);
        then += hop(L.e[j], L.s[static_cast<std::size_t>(q)]);
    }
    return now - then;
}

// Changes a leaf and decides whether the cached best list survives; writes that must leave the
// cache alone use set_leaf_raw.
void TravelMoves::set_leaf(uint64_t i, double v) {
    std::size_t k = leaves_ + static_cast<std::size_t>(i);
    if (tree_[k] == v) return;
    if (top_valid_) {
        // Keep the cached best list when the change cannot reach it, else drop it.
        auto in = std::find(top_.begin(), top_.end(), i);
        if (in != top_.end()) {
            top_valid_ = false;
        } else if (v != kNone) {
            // Ranks as best does, larger gain first and then lower index. With a full list ending
            // in gain 5 at index 8, a new 5 at index 3 invalidates it, but one at index 9 does
            // not.
            auto before = [&](uint64_t j) { return v > tree_[leaves_ + j] || (v == tree_[leaves_ + j] && i < j); };
            if (top_.size() < top_k_ || before(top_.back())) top_valid_ = false;
        }
    }
    set_leaf_raw(i, v);
}

void TravelMoves::set_leaf_raw(uint64_t i, double v) {
    std::size_t k = leaves_ + static_cast<std::size_t>(i);
    tree_[k] = v;
    for (k >>= 1; k; k >>= 1) {
        const double m = std::max(tree_[2 * k], tree_[2 * k + 1]);
        // Once a parent's maximum is unchanged, nothing above it can change either.
        if (tree_[k] == m) break;
        tree_[k] = m;
    }
}

void TravelMoves::compute_order(LayerRec& L, std::size_t j) {
    const uint64_t r = L.begin + 2 * j;
    set_gain(L, r, reverse_gain(L, j));
    // Only improving moves enter the tree; gain_ still keeps the exact value for the others.
    set_leaf(r, improving_[r] ? gain_[r] : kNone);
    if (j + 1 < L.s.size()) {
        set_gain(L, r + 1, swap_gain(L, j));
        set_leaf(r + 1, improving_[r + 1] ? gain_[r + 1] : kNone);
    }
}

// Captures all that a ring's seam gains depend on besides its own points, so that apply can tell
// whether they are still current.
TravelMoves::Sig TravelMoves::sig_of(const LayerRec& L, std::size_t k) const {
    Sig g;
    const long p = prev_live(L, static_cast<long>(k)), q = next_live(L, static_cast<long>(k));
    g.has_prev = p >= 0;
    g.has_next = q < static_cast<long>(L.s.size());
    if (g.has_prev) g.prev = L.e[static_cast<std::size_t>(p)];
    if (g.has_next) g.next = L.s[static_cast<std::size_t>(q)];
    g.seam = L.s[k];
    return g;
}

// Must run while ring_best still names the right index, before seam blocks shift; otherwise a
// stale leaf would stay in the tree.
void TravelMoves::drop_ring_entry(LayerRec& L, std::size_t k) {
    auto& b = L.ring_best[k];
    if (b.second != UINT64_MAX) set_leaf(b.second, kNone);
    b = {0.0, UINT64_MAX};
}

void TravelMoves::put_ring_entry(LayerRec& L, std::size_t k) {
    const auto& b = L.ring_best[k];
    if (b.second != UINT64_MAX) set_leaf(b.second, b.first);
}

// Evaluates each other vertex as the seam. The ring's own length is the same from any start, so
// only the hops to its neighbours count: with the previous end at 0, no next path, the seam at 10
// and a vertex at 4, the gain is 6.
void TravelMoves::compute_ring(LayerRec& L, std::size_t k) {
    drop_ring_entry(L, k);
    const Sig g = sig_of(L, k);
    L.sig[k] = g;
    const auto& R = L.ring[k];
    double now = 0.0;
    if (g.has_prev) now += hop(g.prev, g.seam);
    if (g.has_next) now += hop(g.seam, g.next);
    const uint64_t base = L.begin + L.n_order + L.seam_before[k];
    // Starting at the threshold agrees with set_gain's strict test, and the strict comparison
    // below keeps the lowest index on a tie.
    double best = kMinGainUm;
    uint64_t best_i = UINT64_MAX;
    for (std::size_t v = 1; v + 1 < R.size(); ++v) {
        double then = 0.0;
        if (g.has_prev) then += hop(g.prev, R[v]);
        if (g.has_next) then += hop(R[v], g.next);
        const double gain = now - then;
        const uint64_t i = base + v - 1;
        set_gain(L, i, gain);
        if (gain > best) best = gain, best_i = i;
    }
    if (best_i != UINT64_MAX) L.ring_best[k] = {best, best_i};
    put_ring_entry(L, k);
}

// Returns the idle distance saved, which is negative if the move lengthens the plan. It accepts
// any valid index, improving or not.
double TravelMoves::apply(uint64_t i) {
    const Move m = move(i);
    LayerRec& L = layers_[m.layer];
    const std::size_t lo = static_cast<std::size_t>(m.toolpath);
    const std::size_t hi = m.kind == Kind::Swap ? lo + 1 : lo;
    const long n = static_cast<long>(L.s.size());
    // The live neighbours lie outside the edited positions, so they stay valid throughout, and the
    // hops between them are the only ones that change.
    const long p = prev_live(L, static_cast<long>(lo)), q = next_live(L, static_cast<long>(hi));
    const double before = window_gaps(L, p, q);

    switch (m.kind) {
        case Kind::Reverse:
            std::swap(L.s[lo], L.e[lo]);
            if (!L.ring[lo].empty()) {
                // The closing point equals the first, so the seam stays put, but vertex v becomes
                // size - 1 - v and its gains must be recomputed.
                std::reverse(L.ring[lo].begin(), L.ring[lo].end());
                compute_ring(L, lo);
            }
            break;
        case Kind::Swap: {
            const std::size_t a = seam_count(L.ring[lo]), b = seam_count(L.ring[hi]);
            // Both entries leave the tree before the blocks move, while their stored indexes are
            // still correct.
            drop_ring_entry(L, lo);
            drop_ring_entry(L, hi);
            if (a != b && a && b) {
                // The two seam blocks trade places in the list (and in the flags with them).
                const uint64_t base = L.begin + L.n_order + L.seam_before[lo];
                // With a = 3 and b = 2, slots a1 a2 a3 b1 b2 become b1 b2 a1 a2 a3. The combined
                // size is unchanged, so no later index shifts.
                std::rotate(gain_.begin() + static_cast<long>(base), gain_.begin() + static_cast<long>(base + a),
                            gain_.begin() + static_cast<long>(base + a + b));
                std::rotate(improving_.begin() + static_cast<long>(base),
                            improving_.begin() + static_cast<long>(base + a),
                            improving_.begin() + static_cast<long>(base + a + b));
            }
            // One block alone keeps its place in the list: it belongs to whichever of the
            // two positions now holds the ring, and seam_before moves with it.
            std::swap(L.s[lo], L.s[hi]);
            std::swap(L.e[lo], L.e[hi]);
            std::swap(L.live[lo], L.live[hi]);
            std::swap(L.ring[lo], L.ring[hi]);
            // Uses the ring now at lo: if lo had no ring and hi had 4 seams, hi's offset grows by
            // 4. Neither sig nor ring_best is swapped, because compute_ring rebuilds them for
            // whichever position holds a ring.
            L.seam_before[hi] = L.seam_before[lo] + seam_count(L.ring[lo]);
            if (!L.ring[lo].empty()) compute_ring(L, lo);
            if (!L.ring[hi].empty()) compute_ring(L, hi);
            break;
        }
        case Kind::Seam: {
            auto& R = L.ring[lo];
            const std::size_t v = static_cast<std::size_t>(m.vertex);
            std::vector<Point> r;
            r.reserve(R.size());
            // Drops the duplicate closing point, then closes the ring at its new start: A B C D A
            // with v = 2 becomes C D A B C.
            r.insert(r.end(), R.begin() + static_cast<long>(v), R.end() - 1);
            r.insert(r.end(), R.begin(), R.begin() + static_cast<long>(v));
            r.push_back(R[v]);
            R = std::move(r);
            L.s[lo] = L.e[lo] = R.front();
            compute_ring(L, lo);
            break;
        }
    }

    const double after = window_gaps(L, p, q);
    const double delta = before - after;
    L.gap_um -= delta;
    gap_total_ -= delta;

    // Order gains read a toolpath, its live neighbours and theirs.
    const long pp = p >= 0 ? prev_live(L, p) : -1;
    // With all paths live and path 5 edited, this covers 3 to 6. Path 3 is included because
    // swapping 3 with 4 puts 3 next to 5; swapping 7 with 8 does not touch 5.
    const long from = std::max(0L, std::min(pp >= 0 ? pp : (p >= 0 ? p : 0), static_cast<long>(lo) - 1));
    const long to = std::min(n - 1, std::max(q, static_cast<long>(hi) + 1));
    for (long j = from; j <= to; ++j) compute_order(L, static_cast<std::size_t>(j));
    // A ring's seam gains read only its own points and its live neighbours' ends.
    for (long k : {p, q}) {
        if (k < 0 || k >= n) continue;
        const auto kk = static_cast<std::size_t>(k);
        // An equal signature means the gains still hold, which saves a scan of the whole ring.
        if (!L.ring[kk].empty() && !(sig_of(L, kk) == L.sig[kk])) compute_ring(L, kk);
    }
    return delta;
}

// Lists up to k improving moves, largest gain first, and fewer if the tree runs out. Each gain is
// measured against the current state alone, so the gains of several listed moves need not add up.
void TravelMoves::best(std::size_t k, std::vector<uint64_t>& out) {
    if (top_valid_ && top_k_ == k) {
        out = top_;
        return;
    }
    out.clear();
    // Takes the leftmost maximum k times, each hidden until the end: ties go to the lower
    // index, and the tree is as it was on return (so this changes nothing visible).
    auto& taken = taken_;
    taken.clear();
    while (out.size() < k && tree_.size() > 1 && tree_[1] != kNone) {
        std::size_t node = 1;
        while (node < leaves_) node = tree_[2 * node] >= tree_[2 * node + 1] ? 2 * node : 2 * node + 1;
        const uint64_t i = node - leaves_;
        out.push_back(i);
        taken.push_back({i, tree_[node]});
        // The raw write avoids the cache check, as these removals are temporary.
        set_leaf_raw(i, kNone);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) set_leaf_raw(it->first, it->second);
    top_ = out;
    top_k_ = k;
    top_valid_ = true;
}

// Rolls back to an earlier copy by copying records only for the listed layers. The list must name
// each layer changed since that copy, because the tree and totals below are taken over whole and
// would otherwise disagree with the layer's gains.
void TravelMoves::restore_layers(const TravelMoves& pristine, std::span<const std::size_t> layers) {
    if (pristine.layers_.size() != layers_.size() || pristine.gain_.size() != gain_.size())
        throw std::invalid_argument("records of different plans");
    for (std::size_t l : layers) {
        if (l >= layers_.size()) throw std::out_of_range("layer index out of range");
        layers_[l] = pristine.layers_[l];
        const auto b = static_cast<long>(layers_[l].begin), e = static_cast<long>(layer_end(l));
        std::copy(pristine.gain_.begin() + b, pristine.gain_.begin() + e, gain_.begin() + b);
        std::copy(pristine.improving_.begin() + b, pristine.improving_.begin() + e, improving_.begin() + b);
    }
    tree_ = pristine.tree_;
    top_ = pristine.top_;
    top_k_ = pristine.top_k_;
    top_valid_ = pristine.top_valid_;
    improving_total_ = pristine.improving_total_;
    travel_total_ = pristine.travel_total_;
    gap_total_ = pristine.gap_total_;
}

}  // namespace vesk
