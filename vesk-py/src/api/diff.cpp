#include "api/api.hpp"
#include "vesk/analysis/diff.hpp"
#include "vesk/frontend/gcode.hpp"

namespace vesk::py::api {

Ref diff_programs(const Args& a) {
    const lo::Program pa = read_lo(a.str(0), kLoPrefixA);
    const lo::Program pb = read_lo(a.str(1), kLoPrefixB);
    return to_py(diff_report_to_json(diff(pa, pb, a.i64(2))));
}

Ref diff_gcode(const Args& a) {
    // The parser never fails; its diagnostics are not part of this report.
    const lo::Program pa = vesk::parse_gcode(a.str(0)).program;
    const lo::Program pb = vesk::parse_gcode(a.str(1)).program;
    return to_py(diff_report_to_json(diff(pa, pb, a.i64(2))));
}

}  // namespace vesk::py::api
