// Per-layer partial results of the scalar measurements of a plan that is edited in place: an
// edit marks its layers stale and only those are measured again. Totals are folded from the
// kept per-toolpath values in the very order the from-scratch operations add them, so they
// equal a recomputation bit for bit.
#pragma once
#include <cstdint>
#include <vector>

#include "vesk/analysis/kinematics.hpp"
#include "vesk/analysis/stats.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/passes/actions.hpp"

namespace vesk {

class MeasureCache {
public:
    // The plan's layer `layer` changed (any edit, also one that keeps its cells).
    void mark_stale(uint64_t layer);
    // The action `a` was applied to its layer: a toolpath's time depends on that toolpath
    // alone, so only the toolpaths it changed are planned again, and a swap swaps two times.
    void edited(const Action& a);
    // Everything is measured again on next use.
    void clear();

    // As lo::travel_distance_um(p) and program_stats(p).
    double travel_distance_um(const lo::Program& p);
    ProgramStats program_stats(const lo::Program& p);
    // As print_time_total_s(p, m) and print_time(p, m).
    double print_time_total_s(const lo::Program& p, const MachineProfile& m);
    PrintTimeReport print_time(const lo::Program& p, const MachineProfile& m);

private:
    struct PerLayer {
        std::vector<double> values;
        uint64_t extruding = 0, travel = 0;  // toolpath counts (kept with the lengths)
        std::vector<uint64_t> stale;         // toolpaths to measure again in a fresh layer
        bool fresh = false;
    };
    // Makes `layers` match the plan's layer count; a changed count drops everything.
    static void fit(std::vector<PerLayer>& layers, const lo::Program& p);
    // Seconds of every toolpath, in order, under one profile.
    struct Timed {
        MachineProfile profile;
        std::vector<PerLayer> layers;
    };
    // A loop may score under a few profiles in turn; the least recently used goes first.
    static constexpr std::size_t kProfiles = 4;

    void refresh_lengths(const lo::Program& p);
    const std::vector<PerLayer>& refresh_times(const lo::Program& p, const MachineProfile& m);

    std::vector<PerLayer> travel_um_;  // lengths of the travel toolpaths, in order
    std::vector<Timed> timed_;         // most recently used first
};

}  // namespace vesk
