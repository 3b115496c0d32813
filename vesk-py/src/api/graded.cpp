#include "api/api.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/analysis/graded.hpp"

namespace vesk::py::api {

Ref graded_diff(const Args& a) {
    // Both plans use the plain reader's prefix; a is read first.
    const lo::Program pa = read_lo(a.str(0));
    const lo::Program pb = read_lo(a.str(1));
    return to_py(graded_report_to_json(graded(pa, pb, a.i64(2))));
}

Ref graded_diff_gcode(const Args& a) {
    // The parser never fails; its diagnostics are not part of this report.
    const lo::Program pa = vesk::parse_gcode(a.str(0)).program;
    const lo::Program pb = vesk::parse_gcode(a.str(1)).program;
    return to_py(graded_report_to_json(graded(pa, pb, a.i64(2))));
}

Ref preserves_within(const Args& a) {
    const lo::Program pa = read_lo(a.str(0));
    const lo::Program pb = read_lo(a.str(1));
    return to_py(vesk::preserves_within(pa, pb, a.f64(2), a.i64(3)));
}

}  // namespace vesk::py::api
