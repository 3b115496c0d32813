// Whether a plan can be printed on a machine as it stands: points off the bed or above the
// build height, layers faster than the minimum layer time, travels through deposited cells.
#pragma once
#include <cstdint>
#include <string>

#include "vesk/ir/lo.hpp"
#include "vesk/analysis/kinematics.hpp"

namespace vesk {

struct PrintabilityReport {
    bool printable = true;
    uint64_t out_of_bounds_points = 0;
    uint64_t layers_below_min_time = 0;
    double min_layer_time_s = 0.0;  // the profile's, raised to 0.0 when negative
    double fastest_layer_s = 0.0;
    uint64_t travel_collisions = 0;
    int64_t resolution_um = 1;  // effective resolution of the collision check
};

// Points of the plan outside the profile's printable volume (every point of a layer below
// z 0 or above max_z_um; else points beyond the bed corners, which are inside).
uint64_t out_of_bounds_points(const lo::Program& p, const MachineProfile& m);

PrintabilityReport printability(const lo::Program& p, const MachineProfile& m, int64_t resolution_um);

std::string printability_report_to_json(const PrintabilityReport& r);

}  // namespace vesk
