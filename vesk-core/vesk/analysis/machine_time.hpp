// Print time as the machine would take it, read straight from G-code text in one pass: every
// move a block at its commanded feed rate under the limits the file sets (maximum feed rates
// and accelerations per axis, acceleration by move kind, jerk or junction deviation, the
// accel-to-decel cap), planned with backward and forward passes over a bounded look-ahead
// queue. The nominal model of kinematics.hpp stays as it is; this one answers "how long will
// the printer take", that one "how long does this plan take at fixed top speeds".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What the caller knows of the machine when the file states nothing.
struct MachineFallback {
    double acceleration_mm_s2 = 1500.0;     // every move kind
    double junction_deviation_mm = 0.05;    // cornering when the file gives no corner rule
};

// One machine setting: its value at the end of the file, where that came from ("M203",
// "SET_VELOCITY_LIMIT", "; machine_max_feedrate_x", "profile", "none") and how often the
// command stream changed it.
struct MachineSetting {
    std::string name;
    std::vector<double> value;
    std::string source;
    uint64_t changes = 0;
};

struct MachineTimeReport {
    double total_s = 0.0;
    double print_s = 0.0;    // moves that extrude while the head moves
    double travel_s = 0.0;   // head moves without extrusion
    double retract_s = 0.0;  // extruder-only moves (retract, unretract, firmware retraction)
    double dwell_s = 0.0;    // G4
    double before_first_layer_s = 0.0;  // start code, before the first layer marker
    uint64_t blocks = 0;
    uint64_t arcs = 0;
    uint64_t dwells = 0;
    uint64_t firmware_retracts = 0;
    // One entry per layer marker: the Z of its first extruding move (mm; NaN for a layer
    // without one) and its time.
    std::vector<std::pair<double, double>> per_layer;
    // Extruding time per role label (";TYPE:" / "; FEATURE:" text or the name quoted in
    // "; '<name>', ...", "" for none), first seen first.
    std::vector<std::pair<std::string, double>> by_role;
    // Each ";TIME_ELAPSED:" comment: the slicer's elapsed time there and this model's.
    std::vector<std::pair<double, double>> elapsed_marks;
    // The corner rule most moves were planned under: "jerk", "junction deviation" or
    // "square-corner velocity".
    std::string corner_rule;
    std::vector<MachineSetting> settings;
};

// Never fails on malformed G-code; throws nothing but std::bad_alloc.
MachineTimeReport machine_time(std::string_view gcode, const MachineFallback& fallback);

std::string machine_time_to_json(const MachineTimeReport& r);

}  // namespace vesk
