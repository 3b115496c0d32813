/*
 * Each function reads one plan, runs one analysis on it and returns the report as JSON text.
 */
#include "api/api.hpp"

#include "vesk/analysis/stats.hpp"

namespace vesk::py::api {

Ref program_stats(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(program_stats_to_json(vesk::program_stats(p)));
}

Ref deposit_stats(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(deposit_stats_to_json(vesk::deposit_stats(p, a.i64(1))));
}

Ref travel_collisions(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(travel_collisions_to_json(vesk::travel_collisions(p, a.i64(1))));
}

// Argument 2 may be None, which arrives as nullopt and so stays distinct from a given 0.
Ref volume_stats(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(volume_stats_to_json(vesk::volume_stats(p, a.i64(1), a.opt_i64(2))));
}

}  // namespace vesk::py::api
