// Commanded flow: what the optional flow_e of extruding toolpaths says about the filament a
// plan pushes, in total, height by height and spread over the cells each bead covers.
// A toolpath "has flow" when flow_e is present, whatever its value; travels never count.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

// Ascending heights, one entry per distinct z_um of the plan. Each layer's E (summed in
// toolpath order from -0.0) is added to its height's entry, which starts at 0.0.
using FlowByHeight = std::vector<std::pair<int64_t, double>>;
FlowByHeight flow_by_height(const lo::Program& p);

// Sum of every flow_e of an extruding toolpath, in plan order, from -0.0.
double total_e_mm(const lo::Program& p);

struct FlowStats {
    double total_e_mm = -0.0;
    FlowByHeight per_layer;
    uint64_t toolpaths_with_flow = 0;
    uint64_t toolpaths_without_flow = 0;
};
FlowStats flow_stats(const lo::Program& p);
std::string flow_stats_to_json(const FlowStats& s);

struct LayerFlow {
    int64_t z_um = 0;
    int64_t resolution_um = 1;
    // Sorted by cell; each toolpath's flow_e divided evenly over the cells it covers,
    // overlapping toolpaths adding up in toolpath order from 0.0.
    std::vector<std::pair<Cell, double>> cells;
    friend bool operator==(const LayerFlow&, const LayerFlow&) = default;
};
using FlowDenotation = std::vector<LayerFlow>;

// Clamps the resolution itself. Layers are independent and run on the worker pool.
FlowDenotation denote_flow(const lo::Program& p, int64_t resolution_um);
// [[z_um, resolution_um, [[i, j, e], ...]], ...]
std::string flow_denotation_to_json(const FlowDenotation& d);

struct EConservation {
    double tolerance_mm = 0.0;  // the one applied: the request when above 0, else 0
    double total_a_mm = -0.0;
    double total_b_mm = -0.0;
    // Largest |E_a(z) - E_b(z)| over the heights of either plan, a missing height as 0.0
    // (0 without layers). Equal sums differ by 0 even when infinite, and two NaN sums
    // count as equal, so a plan is always conserved against itself; NaN against a number
    // is a NaN difference, which no tolerance admits.
    double max_height_difference_mm = 0.0;
    bool conserved = true;
};
EConservation e_conserved(const lo::Program& a, const lo::Program& b, double tolerance_mm);

}  // namespace vesk
