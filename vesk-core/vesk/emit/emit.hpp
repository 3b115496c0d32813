// G-code emitter: a low-level move plan as G-code text that firmware and our parser read.
//
// Geometry in whole micrometres comes out exactly (three decimals of a millimetre), E is
// relative with five decimals, and toolpaths without a commanded flow get the volume of a
// bead of their width and the layer height, as filament length.
#pragma once
#include <cstdint>
#include <string>

#include "vesk/ir/lo.hpp"

namespace vesk {

struct EmitSettings {
    // Filament diameter for synthesized E.
    double filament_diameter_mm = 1.75;
    // Retracted before a travel and restored after it; 0 or less disables retraction.
    double retract_mm = 0.8;
    // Feed rates in mm/min on travel and extruding moves; 0 or less omits the F word.
    int64_t travel_feed = 9000;
    int64_t print_feed = 1800;
};

// Cannot fail. A flow_e that is not finite is treated as absent (the same plan read from
// its JSON has no flow there), so every extruding move with length carries a positive E.
std::string emit_gcode(const lo::Program& program, const EmitSettings& settings = {});

namespace emit_detail {
// Exposed for tests. Correctly rounded fixed-point text of v/1000 with three decimals
// (exact for whole micrometres), and of v with five decimals.
void append_mm(std::string& out, int64_t um);
void append_fixed5(std::string& out, double v);
}  // namespace emit_detail

}  // namespace vesk
