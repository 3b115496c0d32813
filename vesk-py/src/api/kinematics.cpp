#include "api/api.hpp"
#include "api/profile.hpp"

#include "vesk/analysis/kinematics.hpp"
#include "vesk/analysis/printability.hpp"

namespace vesk::py::api {

// A given profile is read before the plan, so a bad profile is what gets reported.

Ref print_time(const Args& a) {
    const MachineProfile m = profile_arg(a, 1);
    const lo::Program p = read_lo(a.str(0));
    return to_py(print_time_report_to_json(vesk::print_time(p, m)));
}

Ref is_printable(const Args& a) {
    const MachineProfile m = profile_arg(a, 1);
    const lo::Program p = read_lo(a.str(0));
    return to_py(printability_report_to_json(printability(p, m, a.i64(2))));
}

Ref default_machine_profile(const Args&) { return to_py(machine_profile_to_json(default_profile())); }

}  // namespace vesk::py::api
