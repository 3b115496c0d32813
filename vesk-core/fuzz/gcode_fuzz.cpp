// libFuzzer entry: the G-code parser must accept any bytes, and what it returns must hold
// together (counts taken from the plan, one line per line feed plus one, sane toolpaths).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"

using vesk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vesk::ParseResult r = vesk::parse_gcode(text);
    const vesk::ParseDiagnostics& d = r.diagnostics;

    check(d.lines == static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    check(d.layers == r.program.layers.size());
    check(d.extruding_toolpaths == vesk::lo::extruding_toolpath_count(r.program));
    check(d.travel_toolpaths == vesk::lo::travel_toolpath_count(r.program));
    check(std::is_sorted(d.unknown_roles.begin(), d.unknown_roles.end()));
    check(std::adjacent_find(d.unknown_roles.begin(), d.unknown_roles.end()) == d.unknown_roles.end());
    check(std::is_sorted(d.skipped_codes.begin(), d.skipped_codes.end()));
    check(std::adjacent_find(d.skipped_codes.begin(), d.skipped_codes.end()) == d.skipped_codes.end());
    for (const vesk::lo::Layer& l : r.program.layers) {
        check(!l.toolpaths.empty());
        for (const vesk::lo::Toolpath& t : l.toolpaths) {
            check(t.path.points.size() >= 2);
            check(t.flow_e.has_value() == t.kind.is_extrude());
            check(t.kind.is_travel() ? t.width_um == 0 : t.width_um > 0);
            for (const vesk::Point& p : t.path.points) {
                check(std::fabs(static_cast<double>(p.x)) < 9e18);
                check(std::fabs(static_cast<double>(p.y)) < 9e18);
            }
        }
    }
    // Both writers must take whatever the parser built.
    check(!vesk::diagnostics_to_json(d).empty());
    check(!vesk::lo_program_to_json(r.program).empty());
    return 0;
}
