// G-code front end: a tolerant single pass from slicer G-code text to a move plan.
//
// The parser never fails. Whatever it cannot use is skipped and counted in the
// diagnostics, so a caller can judge how much of a file was understood.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/ir/lo.hpp"

namespace vesk {

namespace json {
class Writer;
}

struct ParseDiagnostics {
    uint64_t lines = 0;
    uint64_t layers = 0;
    uint64_t extruding_toolpaths = 0;
    uint64_t travel_toolpaths = 0;
    // Role labels in effect when an extruding move took the fallback role; ascending
    // byte order, no duplicates.
    std::vector<std::string> unknown_roles;
    uint64_t fallback_role_moves = 0;
    uint64_t estimated_width_moves = 0;
    uint64_t zero_length_extrudes = 0;
    uint64_t arcs_flattened = 0;
    uint64_t skipped_g91_moves = 0;
    uint64_t overflow_skips = 0;
    // Commands without a handler ("G28", "M104", "T1"); ascending byte order, no duplicates.
    std::vector<std::string> skipped_codes;

    friend bool operator==(const ParseDiagnostics&, const ParseDiagnostics&) = default;
};

struct ParseResult {
    lo::Program program;
    ParseDiagnostics diagnostics;
};

// The source lines one toolpath of the plan came from: 0-based indices of the lines (split at
// line feeds, as the diagnostics count them) of its first and its last segment, both inclusive.
struct ToolpathSpan {
    uint64_t first_line = 0;
    uint64_t last_line = 0;
    friend bool operator==(const ToolpathSpan&, const ToolpathSpan&) = default;
};

// Reads G-code text (UTF-8; invalid sequences are taken as opaque bytes). Throws nothing
// but std::bad_alloc.
ParseResult parse_gcode(std::string_view text);
// The same pass, also giving the span of every toolpath: spans[k] belongs to the k-th toolpath
// of the plan, layer after layer, toolpath after toolpath.
ParseResult parse_gcode(std::string_view text, std::vector<ToolpathSpan>& spans);

// Pretty JSON of the diagnostics, members in declaration order.
std::string diagnostics_to_json(const ParseDiagnostics& d);
// The same object, for embedding in a larger document.
void write_parse_diagnostics(json::Writer& w, const ParseDiagnostics& d);

}  // namespace vesk
