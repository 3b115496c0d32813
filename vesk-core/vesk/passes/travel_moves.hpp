// The material-keeping order edits of a plan as one fixed list (per layer: reverse i and swap
// i,i+1 interleaved, then the seam moves of each closed toolpath, in the order the full
// enumeration of edit actions gives them), with the idle travel they change kept current:
// per layer the Travel lengths and the straight gaps the emitter bridges between consecutive
// non-empty toolpaths, and for every edit of the list what it would shorten that by now.
//
// The record follows the plan it was built from only if every edit of the plan goes through
// apply() as well (the caller applies the same action to the plan). No edit of the list opens
// or closes a ring or changes a toolpath's number of points, so the list's length is fixed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vesk/ir/lo.hpp"
#include "vesk/passes/actions.hpp"

namespace vesk {

class TravelMoves {
public:
    enum class Kind : uint8_t { Reverse = 0, Swap = 1, Seam = 2 };
    struct Move {
        std::size_t layer = 0;
        Kind kind = Kind::Reverse;
        uint64_t toolpath = 0;  // a (swap: b = a + 1)
        uint64_t vertex = 0;    // seam moves only
    };
    // An edit shortens the idle travel when its gain exceeds this (micrometres): rounding of
    // equal sums must not count as progress.
    static constexpr double kMinGainUm = 1e-6;

    TravelMoves() = default;
    explicit TravelMoves(const lo::Program& p);

    uint64_t count() const noexcept { return gain_.size(); }
    std::size_t layer_count() const noexcept { return layers_.size(); }
    uint64_t layer_begin(std::size_t layer) const { return layers_.at(layer).begin; }
    uint64_t layer_end(std::size_t layer) const;
    // Precondition: i < count() (throws std::out_of_range otherwise).
    Move move(uint64_t i) const;
    Action action(uint64_t i) const;
    static Action action_of(const Move& m);

    // What edit i would shorten the idle travel by now (negative when it lengthens it).
    double gain_um(uint64_t i) const { return gain_.at(i); }
    const std::vector<double>& gains() const noexcept { return gain_; }
    // 1 where the edit's gain exceeds kMinGainUm.
    const std::vector<uint8_t>& improving() const noexcept { return improving_; }
    uint64_t improving_count() const noexcept { return improving_total_; }
    uint64_t layer_improving(std::size_t layer) const { return layers_.at(layer).improving; }

    double idle_um() const noexcept { return travel_total_ + gap_total_; }
    double travel_um() const noexcept { return travel_total_; }
    double gap_um() const noexcept { return gap_total_; }
    double layer_travel_um(std::size_t layer) const { return layers_.at(layer).travel_um; }
    double layer_gap_um(std::size_t layer) const { return layers_.at(layer).gap_um; }
    int64_t layer_z_um(std::size_t layer) const { return layers_.at(layer).z_um; }
    std::size_t layer_toolpaths(std::size_t layer) const { return layers_.at(layer).s.size(); }
    std::size_t layer_extrusions(std::size_t layer) const { return layers_.at(layer).extrusions; }
    std::size_t layer_rings(std::size_t layer) const { return layers_.at(layer).rings; }
    uint64_t layer_moves(std::size_t layer) const { return layer_end(layer) - layer_begin(layer); }

    // Follows edit i in the record; returns the idle travel's decrease (micrometres).
    // Precondition: i < count().
    double apply(uint64_t i);

    // Up to k edits of the largest gains (only edits that shorten the idle travel; at most
    // one seam move per ring, its best), best first, ties by lower index. Leaves the record
    // as it found it (it hides and restores the leaves it takes).
    void best(std::size_t k, std::vector<uint64_t>& out);

    // The idle travel summed afresh from the record (no incremental rounding).
    double idle_um_fresh() const;

    // Back to `pristine`, a record of the same plan from which this one differs only in the
    // listed layers (those its edits touched): costs those layers, not the plan.
    void restore_layers(const TravelMoves& pristine, std::span<const std::size_t> layers);

private:
    struct Sig {
        bool has_prev = false, has_next = false;
        Point prev{}, next{}, seam{};
        friend bool operator==(const Sig&, const Sig&) = default;
    };
    struct LayerRec {
        int64_t z_um = 0;
        uint64_t begin = 0;    // global index of the layer's first edit
        uint64_t n_order = 0;  // 2n - 1 order edits (0 for an empty layer)
        std::vector<Point> s, e;
        std::vector<uint8_t> live;                  // the toolpath has points
        std::vector<std::vector<Point>> ring;       // closed toolpaths' points, else empty
        std::vector<uint64_t> seam_before;          // seam edits of the rings before position k
        std::vector<Sig> sig;                       // what a ring's seam gains were computed from
        std::vector<std::pair<double, uint64_t>> ring_best;  // best seam gain, its global index
        double travel_um = -0.0;
        double gap_um = -0.0;
        std::size_t extrusions = 0, rings = 0;
        uint64_t improving = 0;
    };

    static double hop(const Point& a, const Point& b);
    static std::size_t seam_count(const std::vector<Point>& r) { return r.size() >= 3 ? r.size() - 2 : 0; }
    long prev_live(const LayerRec& L, long k) const;
    long next_live(const LayerRec& L, long k) const;
    double layer_gaps(const LayerRec& L) const;
    Sig sig_of(const LayerRec& L, std::size_t k) const;
    void set_gain(LayerRec& L, uint64_t i, double g);
    void set_leaf(uint64_t i, double v);
    void set_leaf_raw(uint64_t i, double v);  // leaves the cached best list alone
    double reverse_gain(const LayerRec& L, std::size_t j) const;
    double swap_gain(const LayerRec& L, std::size_t j) const;
    void compute_order(LayerRec& L, std::size_t j);
    void compute_ring(LayerRec& L, std::size_t k);
    void drop_ring_entry(LayerRec& L, std::size_t k);
    void put_ring_entry(LayerRec& L, std::size_t k);
    double window_gaps(const LayerRec& L, long p, long q) const;

    std::vector<LayerRec> layers_;
    std::vector<double> gain_;
    std::vector<uint8_t> improving_;
    uint64_t improving_total_ = 0;
    double travel_total_ = -0.0;
    double gap_total_ = -0.0;
    // Max tree over the edits: an improving order edit's gain, each ring's best improving
    // seam edit's gain, -inf elsewhere. Flat, so a reset copies it without allocating.
    std::size_t leaves_ = 1;
    std::vector<double> tree_;
    std::vector<std::pair<uint64_t, double>> taken_;  // best()'s scratch
    // The last best() answer, kept while no leaf change could alter it.
    std::vector<uint64_t> top_;
    std::size_t top_k_ = 0;
    bool top_valid_ = false;
};

}  // namespace vesk
