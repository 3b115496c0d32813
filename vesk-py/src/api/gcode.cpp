#include <string>
#include <utility>

#include "api/api.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"

namespace vesk::py::api {

// Malformed G-code never raises: what the parser skips is counted in the diagnostics.
Ref parse_gcode(const Args& a) {
    ParseResult r = vesk::parse_gcode(a.str(0));
    const std::string diagnostics = diagnostics_to_json(r.diagnostics);
    Ref program;
    {
        // Peak memory on large files: drop the plan once written, and the text once copied.
        std::string text = lo_program_to_json(r.program);
        r.program = lo::Program{};
        program = to_py(text);
    }
    return tuple({std::move(program), to_py(diagnostics)});
}

}  // namespace vesk::py::api
