// occupancy(program_json, resolution_um=200)
#include "api/api.hpp"

#include "vesk/denote.hpp"

namespace vesk::py::api {

Ref occupancy(const Args& a) {
    const lo::Program plan = read_lo(a.str(0));
    return to_py(occupancy_to_json(denote(plan, a.i64(1))));
}

}  // namespace vesk::py::api
