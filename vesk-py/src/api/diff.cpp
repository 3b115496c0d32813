#include "api/api.hpp"
#include "vesk/diff.hpp"
#include "vesk/frontend/gcode.hpp"

namespace vesk::py::api {

// diff_programs(a_json, b_json, resolution_um=200)
Ref diff_programs(const Args& a) {
    const lo::Program pa = read_lo(a.str(0), kLoPrefixA);
    const lo::Program pb = read_lo(a.str(1), kLoPrefixB);
    return to_py(diff_report_to_json(diff(pa, pb, a.i64(2))));
}

// diff_gcode(a, b, resolution_um=200)
Ref diff_gcode(const Args& a) {
    const int64_t r = a.i64(2);
    // Each plan is dropped as soon as it is denoted: for large files the plans, not the
    // cell sets, dominate the peak memory. The parser never fails; diagnostics are unused.
    const HeightOccupancy ha = occupancy_by_height(vesk::parse_gcode(a.str(0)).program, r);
    const HeightOccupancy hb = occupancy_by_height(vesk::parse_gcode(a.str(1)).program, r);
    return to_py(diff_report_to_json(diff(ha, hb, r)));
}

}  // namespace vesk::py::api
