// The occupancy of a plan at a resolution, as JSON.
#include "api/api.hpp"

#include "vesk/denote/denote.hpp"
#include "vesk/ir/occupancy_json.hpp"

namespace vesk::py::api {

Ref occupancy(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    const Occupancy occ = denote(plan, a.i64(1));
    return text_result([&](std::string& out) { occupancy_to_json(occ, out); });
}

}  // namespace vesk::py::api
