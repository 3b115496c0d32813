// JSON form of the high-level program, and the demo square.
//
// The rules are those of the plan JSON: pretty form, members in declaration order, a record
// also accepted as an array of its field values, unknown members ignored, duplicate or
// missing members rejected, integer-literal checks, nesting limit 128. Every member of every
// high-level record is required; `kind` is one of the four role strings.
#pragma once
#include <string>
#include <string_view>

#include "vesk/ir/hi.hpp"
#include "vesk/json/reader.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/result.hpp"

namespace vesk {

// The whole text must hold exactly one program (trailing whitespace allowed). A low-level
// plan is refused with the missing-member message for `regions`, followed by a note that a
// low-level plan was given.
Result<hi::Program> hi_program_from_json(std::string_view text);
std::string hi_program_to_json(const hi::Program& p);

// For embedding in larger documents.
bool read_hi_program(json::Reader& r, hi::Program& out);
void write_hi_program(json::Writer& w, const hi::Program& p);

// One layer at z_mm holding one Perimeter region: the closed square (0,0) (s,0) (s,s) (0,s)
// (0,0) as outline and as its single fill of width 400 µm. Millimetres become micrometres by
// truncation toward zero (1.005 mm gives 1004 µm), saturating at the 64-bit limits, NaN 0.
hi::Program demo_square(double side_mm, double z_mm);

// The conversion used by the demo square.
int64_t demo_mm_to_um(double mm);

}  // namespace vesk
