// Kinematic print time: each toolpath planned on its own from rest to rest, junction-deviation
// cornering, trapezoidal or triangular speed profiles under one constant acceleration.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/ir/lo.hpp"
#include "vesk/json/reader.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/result.hpp"

namespace vesk {

// A machine, as far as timing and printability care. Not validated: zero or negative values
// are accepted and give the degenerate behaviours documented in print_time.
struct MachineProfile {
    double max_print_speed_mm_s = 60.0;
    double max_travel_speed_mm_s = 150.0;
    double acceleration_mm_s2 = 1500.0;
    double junction_deviation_mm = 0.05;
    double min_layer_time_s = 0.0;
    Point bed_min_um{0, 0};
    Point bed_max_um{200000, 200000};
    int64_t max_z_um = 200000;
    friend bool operator==(const MachineProfile&, const MachineProfile&) = default;
};

MachineProfile default_profile();

// Every profile reading failure is reported with this prefix, then the reader's message.
inline constexpr std::string_view kProfilePrefix = "invalid MachineProfile JSON; ";

// Profile JSON: an object with all eight keys (each once; unknown keys ignored); the floats
// accept any JSON number, the bed corners are [x, y] integer pairs, max_z_um an integer.
// Errors carry the reader's message alone (no prefix).
bool read_machine_profile(json::Reader& r, MachineProfile& out);
Result<MachineProfile> machine_profile_from_json(std::string_view text);
void write_machine_profile(json::Writer& w, const MachineProfile& p);
std::string machine_profile_to_json(const MachineProfile& p);

// The profile a caller means: none gives the defaults, a text is read as profile JSON.
// A failure's message already starts with kProfilePrefix.
Result<MachineProfile> resolve_profile(std::optional<std::string_view> profile_json);

struct PrintTimeReport {
    double total_s = 0.0;
    std::vector<std::pair<int64_t, double>> per_layer_s;  // (z_um, seconds), plan order
    double min_layer_s = 0.0;
    double print_move_s = 0.0;
    double travel_move_s = 0.0;
};

// Reused per-toolpath storage of the planner (segment lengths, vertex speeds); one per
// thread that plans, kept across toolpaths and calls.
struct PlannerScratch {
    std::vector<double> length_mm;
    std::vector<double> speed_mm_s;
    // Sizes both arrays for the plan's longest toolpath at once, so that planning the plan
    // allocates nothing more.
    void fit(const lo::Program& p);
};

// Seconds one toolpath takes under the profile.
double toolpath_time_s(const lo::Toolpath& tp, const MachineProfile& m, PlannerScratch& scratch);

PrintTimeReport print_time(const lo::Program& p, const MachineProfile& m);
// The report's total_s alone, without building the per-layer list.
double print_time_total_s(const lo::Program& p, const MachineProfile& m);

// The one fold of toolpath times into the report, whoever planned them: time_of(l, k)
// gives the seconds of toolpath k of layer l, asked for in plan order. Layers = false
// fills only the totals (the per-layer list stays empty, min_layer_s 0).
template <bool Layers, class TimeOf>
PrintTimeReport fold_print_time(const lo::Program& p, TimeOf&& time_of) {
    PrintTimeReport rep;
    double print_total = 0.0, travel_total = 0.0;
    if constexpr (Layers) rep.per_layer_s.reserve(p.layers.size());
    for (std::size_t l = 0; l < p.layers.size(); ++l) {
        const auto& tps = p.layers[l].toolpaths;
        double lt = 0.0;
        for (std::size_t k = 0; k < tps.size(); ++k) {
            const double t = time_of(l, k);
            if constexpr (Layers) lt += t;
            if (tps[k].kind.is_travel())
                travel_total += t;
            else
                print_total += t;
        }
        if constexpr (Layers) rep.per_layer_s.emplace_back(p.layers[l].z_um, lt);
    }
    if constexpr (Layers) {
        bool any = false;
        double least = 0.0;
        for (const auto& e : rep.per_layer_s) {
            if (std::isnan(e.second)) continue;
            if (!any || e.second < least) least = e.second;
            any = true;
        }
        rep.min_layer_s = least;
    }
    rep.total_s = travel_total + print_total;
    rep.print_move_s = print_total;
    rep.travel_move_s = travel_total;
    return rep;
}

void write_print_time_report(json::Writer& w, const PrintTimeReport& r);
std::string print_time_report_to_json(const PrintTimeReport& r);

}  // namespace vesk
