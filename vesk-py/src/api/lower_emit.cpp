/*
 * Takes a high-level program, parsed from JSON or built by demo_square, and returns it as JSON, as
 * a lowered plan or as G-code. Parsed input comes in through read_hi, so a bad text raises the
 * same ValueError everywhere.
 */
#include "api/api.hpp"
#include "api/read_hi.hpp"
#include "vesk/emit/emit.hpp"
#include "vesk/ir/hi_json.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/passes/lower.hpp"

namespace vesk::py {

hi::Program read_hi(std::string_view text) {
    Result<hi::Program> r = hi_program_from_json(text);
    if (!r) {
        std::string msg(kHiPrefix);
        msg += r.error().message;
        raise_value(std::move(msg));
    }
    // The rvalue overload of value() moves the program out instead of copying it.
    return std::move(r).value();
}

namespace api {

Ref demo_square_json(const Args&) { return to_py(hi_program_to_json(demo_square(20.0, 0.2))); }

Ref lower_to_json(const Args& a) { return to_py(lo_program_to_json(lower(read_hi(a.str(0))))); }

Ref program_to_gcode(const Args& a) { return to_py(emit_gcode(lower(read_hi(a.str(0))), EmitSettings{})); }

Ref demo_square_gcode(const Args& a) {
    return to_py(emit_gcode(lower(demo_square(a.f64(0), a.f64(1))), EmitSettings{}));
}

}  // namespace api
}  // namespace vesk::py
