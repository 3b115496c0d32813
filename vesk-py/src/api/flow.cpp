// Commanded-flow analyses of a plan.
#include "api/api.hpp"

#include "vesk/analysis/flow.hpp"

namespace vesk::py::api {

Ref flow_stats(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return to_py(flow_stats_to_json(vesk::flow_stats(plan)));
}

Ref denote_flow(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return to_py(flow_denotation_to_json(vesk::denote_flow(plan, a.i64(1))));
}

// Both plans are read with the same default prefix, pa first, so a message does not tell which one
// was bad. Only the conserved flag of the result is returned.
Ref e_conserved(const Args& a) {
    const lo::Program pa = read_lo(a.str(0));
    const lo::Program pb = read_lo(a.str(1));
    return to_py(vesk::e_conserved(pa, pb, a.f64(2)).conserved);
}

}  // namespace vesk::py::api
