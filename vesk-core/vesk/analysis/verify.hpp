// Verification drivers: end-to-end "same material" answers built from the parser, the
// emitter, the lowering, the travel-order pass and the denotation. Denotations compare
// positionally: layer by layer in order, the same z, resolution and cells (or counts).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/hi.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

struct VerifyGcodeReport {
    ParseDiagnostics diagnostics;
    int64_t resolution_um = 0;  // the argument, not clamped
    bool has_geometry = false;
    bool pass_preserves_denotation = false;
    bool pass_preserves_deposit = false;
    bool translation_invariant = false;
};

struct RoundtripReport {
    int64_t resolution_um = 0;  // the argument, not clamped
    bool has_geometry = false;
    bool occupancy_preserved = false;
    bool deposit_preserved = false;
};

// The travel-order pass as the drivers run it: start (0, 0), reversal allowed.
lo::Program verification_pass(const lo::Program& p);

struct PassVerdicts {
    bool occupancy = false;
    bool deposit = false;
};
// Compares `original` and `passed` once as cell sets and once as deposit counts.
// `original_occupancy`, when given, is denote(original, r) computed by the caller.
PassVerdicts compare_pass(const lo::Program& original, const lo::Program& passed, int64_t resolution_um,
                          const Occupancy* original_occupancy = nullptr);

// Moving every point by (+3c, +5c) µm, c = max(r, 1), moves every cell by (+3, +5).
// Coordinates saturate at the 64-bit limits, which a plan near them then fails.
// `occupancy`, when given, is denote(p, r) computed by the caller.
bool translation_invariant(const lo::Program& p, int64_t resolution_um, const Occupancy* occupancy = nullptr);

// Never fails on content (malformed lines only count in the diagnostics).
VerifyGcodeReport verify_gcode(std::string_view gcode, int64_t resolution_um);
// The same on a plan already parsed, with its diagnostics.
VerifyGcodeReport verify_parsed(const lo::Program& p, ParseDiagnostics diagnostics, int64_t resolution_um);

// Emits the plan with the default settings, reads the text back and compares.
RoundtripReport verify_roundtrip(const lo::Program& p, int64_t resolution_um);

// The material a high-level program's fills describe, one entry per layer (empty kept),
// every fill of every region rasterised whatever the region's kind; layers on the pool.
Occupancy denote_hi(const hi::Program& h, int64_t resolution_um);
// denote_hi(h) equals the denotation of lower(h).
bool check_self_lowering_sound(const hi::Program& h, int64_t resolution_um);
bool demo_self_lowering_sound(double side_mm, double z_mm, int64_t resolution_um);

// Whether the plan's occupancy at `resolution_um` equals `reference` positionally. Layers
// are denoted in parallel, each compared as its cells stream out (no set is built); a
// mismatch in layer count or height answers without denoting, and the first differing
// layer stops the rest.
bool same_occupancy(const lo::Program& p, const Occupancy& reference, int64_t resolution_um);

// One verdict per candidate, in order: its occupancy equals the reference's. The reference
// is denoted once; candidates are independent tasks on the pool, each parallel over its
// layers. Touches nothing but its arguments, so it may run with the interpreter lock released.
std::vector<bool> verify_batch(std::span<const lo::Program> candidates, const lo::Program& reference,
                               int64_t resolution_um);

std::string verify_gcode_report_to_json(const VerifyGcodeReport& r);
std::string roundtrip_report_to_json(const RoundtripReport& r);

struct TravelOrderDemo {
    bool sound = false;
    double travel_before_mm = 0.0;
    double travel_after_mm = 0.0;
};

// Five short Infill fills at x = 0, 8000, 2000, 6000, 4000 µm on one layer, lowered, then
// reordered: whether the occupancy at `resolution_um` is kept, and the travel distances.
TravelOrderDemo demo_travel_order(int64_t resolution_um);

}  // namespace vesk
