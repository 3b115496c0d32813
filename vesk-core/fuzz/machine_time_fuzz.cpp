// libFuzzer entry: the machine-time reader takes any bytes as G-code, and what it reports
// holds together: times finite and not negative, the parts within the total, the layers'
// times within the total, and the JSON writer takes it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "vesk/analysis/machine_time.hpp"

using vesk::fuzz::check;

namespace {

bool time_ok(double t) { return std::isfinite(t) && t >= 0.0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vesk::MachineTimeReport r = vesk::machine_time(text, vesk::MachineFallback{});
    for (double t : {r.total_s, r.print_s, r.travel_s, r.retract_s, r.dwell_s, r.before_first_layer_s})
        check(time_ok(t));
    const double parts = r.print_s + r.travel_s + r.retract_s + r.dwell_s;
    check(parts <= r.total_s * (1 + 1e-9) + 1e-9);
    double layers = 0.0;
    for (const auto& [z, t] : r.per_layer) {
        check(time_ok(t));
        layers += t;
    }
    check(layers <= r.total_s * (1 + 1e-9) + 1e-9);
    for (const auto& [role, t] : r.by_role) check(time_ok(t));
    check(!vesk::machine_time_to_json(r).empty());
    return 0;
}
