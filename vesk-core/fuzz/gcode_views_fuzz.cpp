// libFuzzer entry: the parser's other views of the same text on any bytes. The pass with
// toolpath spans gives the plain pass's plan and one ordered, in-range span per toolpath; the
// heights audit has one record per layer of that plan, at the plan's heights.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/frontend/heights.hpp"
#include "vesk/ir/lo_json.hpp"

using vesk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const vesk::ParseResult plain = vesk::parse_gcode(text);
    std::vector<vesk::ToolpathSpan> spans;
    const vesk::ParseResult r = vesk::parse_gcode(text, spans);
    check(vesk::lo_program_to_json(r.program) == vesk::lo_program_to_json(plain.program));
    std::size_t k = 0;
    for (const vesk::lo::Layer& l : r.program.layers)
        for (std::size_t t = 0; t < l.toolpaths.size(); ++t, ++k) {
            check(k < spans.size());
            check(spans[k].first_line <= spans[k].last_line);
            check(spans[k].last_line < r.diagnostics.lines);
        }
    check(k == spans.size());

    const vesk::HeightsAudit audit = vesk::heights_audit(text);
    check(audit.layers.size() == r.program.layers.size());
    for (std::size_t i = 0; i < audit.layers.size(); ++i) {
        check(audit.layers[i].z_um == r.program.layers[i].z_um);
        check(audit.layers[i].extrude_z_min_um <= audit.layers[i].extrude_z_max_um || !audit.layers[i].extrusions);
    }
    check(!vesk::heights_audit_to_json(audit).empty());
    return 0;
}
