/*
 * Feeds G-code texts to parse_gcode and compares the layers, toolpaths and diagnostics with
 * expected values. The table of cases turns each result into text with summary and diag_summary,
 * while expect_counts_match_plan covers the three counters that diag_summary leaves out. Further
 * groups check number rounding, the points of flattened arcs, very long or random input, and one
 * bundled file. The random tests use fixed seeds, so a failure repeats with the same input.
 */
#include "vesk/frontend/gcode.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Calls to_chars without a precision, which writes the fewest digits that read back as the same
// double: 1.0 becomes "1" and 25.4 stays "25.4". The expected strings can therefore state a flow
// exactly. No terminating NUL is written, so the end is taken from r.ptr.
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// "z<z> | <kind><width> e<flow>: x,y x,y ... / z<z> | ..." with kinds P I K S (the four
// roles) and T (travel, no flow).
std::string summary(const lo::Program& p) {
    std::string s;
    for (const lo::Layer& l : p.layers) {
        // The separator goes before each layer but the first, so a program without layers gives
        // the empty string.
        if (!s.empty()) s += " / ";
        s.append("z").append(std::to_string(l.z_um));
        for (const lo::Toolpath& t : l.toolpaths) {
            s += " | ";
            // The letters are indexed by the numeric value of the role, so their order must follow
            // the enumerators. Reordering the roles would swap letters here and fail cases
            // although parsing had not changed. Travel is sorted out first, so role() is asked
            // only of extrusions.
            s += t.kind.is_travel() ? 'T' : "PIKS"[static_cast<int>(t.kind.role())];
            s += std::to_string(t.width_um);
            // An absent flow is left out, not printed as 0. A travel therefore reads "T0:", and
            // one that carried a flow of 0 would show up as "T0 e0:".
            if (t.flow_e) s.append(" e").append(shortest(*t.flow_e));
            s += ":";
            for (const Point& pt : t.path.points)
                s.append(" ").append(std::to_string(pt.x)).append(",").append(std::to_string(pt.y));
        }
    }
    return s;
}

// Non-zero counters and non-empty sets, except the three counted on the plan.
std::string diag_summary(const ParseDiagnostics& d) {
    std::string s;
    // Starts one "name=" entry, with a space before it unless it is the first. Both callers test
    // for emptiness before calling it, so a skipped entry leaves no stray space.
    auto start = [&](const char* name) {
        if (!s.empty()) s.append(" ");
        s.append(name).append("=");
    };
    // Zero prints nothing, so a counter missing from an expected string is itself a check that it
    // stayed 0.
    auto num = [&](const char* name, uint64_t v) {
        if (!v) return;
        start(name);
        s.append(std::to_string(v));
    };
    // An empty vector prints nothing, but a vector holding one empty name prints "[]". The case
    // with a bare ";TYPE:" relies on this: its "unknown_roles=[]" means that one unnamed role was
    // recorded.
    auto set = [&](const char* name, const std::vector<std::string>& v) {
        if (v.empty()) return;
        start(name);
        s.append("[");
        for (size_t i = 0; i < v.size(); ++i) s.append(i ? "," : "").append(v[i]);
        s.append("]");
    };
    num("lines", d.lines);
    set("unknown_roles", d.unknown_roles);
    num("fallback_role_moves", d.fallback_role_moves);
    num("estimated_width_moves", d.estimated_width_moves);
    num("zero_length_extrudes", d.zero_length_extrudes);
    num("arcs_flattened", d.arcs_flattened);
    num("skipped_g91_moves", d.skipped_g91_moves);
    num("overflow_skips", d.overflow_skips);
    set("skipped_codes", d.skipped_codes);
    return s;
}

// Recounts the plan itself, so it needs no written expectation and also works on random texts
// whose plan is not known in advance.
void expect_counts_match_plan(const ParseResult& r) {
    EXPECT_EQ(r.diagnostics.layers, r.program.layers.size());
    EXPECT_EQ(r.diagnostics.extruding_toolpaths, lo::extruding_toolpath_count(r.program));
    EXPECT_EQ(r.diagnostics.travel_toolpaths, lo::travel_toolpath_count(r.program));
}

// The entry recorded when a move extrudes with no role in force. It is a macro because it has to
// join the neighbouring string literals at compile time.
#define U "unknown_roles=[<no ;TYPE:>]"

// The expected strings also fix when state takes effect. After a layer marker, the new layer opens
// at the next extrusion, so in "G1 X10 E1", ";LAYER:1", "G0 X20", "G1 X30 E2" the travel still
// belongs to the first layer. A marker also ends the current role: ";TYPE:FILL" before ";LAYER:1"
// no longer applies after it.
struct Case {
    // Doubles as the trace label in the Cases test, so a failure prints the input instead of an
    // index.
    const char* text;
    // In the notation of summary, with lengths in µm. An empty string means that no layer was
    // opened.
    const char* plan;
    // In the notation of diag_summary: each non-zero counter must be listed, in the order in which
    // that function prints them.
    const char* diag;
};

// In "G1 X10 E1\n" the LF opens a second, empty line, so lines=2, and 10 mm become 10000 µm.
// Without width or height the width is 400. With ;HEIGHT:0.2 it is estimated as volume / (length ·
// height). After M200 D1.75, E is a volume: 0.8 / (10 · 0.2) = 0.4 mm gives 400. E0.83 then gives
// 415 and joins, while E0.9 gives 450 and starts a new toolpath. Without M200, E is a length of
// filament with area 2.405 mm²: 0.5 · 2.405 / 2 = 0.601 mm gives 601.
const Case kCases[] = {
    // Lines and the empty text.
    {"", "", "lines=1"},
    {"G1 X10 E1\n", "z0 | P400 e1: 0,0 10000,0", "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X10 E1\r\r\n;TYPE:FILL\r\nG1 X20 E2\r", "z0 | P400 e1: 0,0 10000,0 | I400 e1: 10000,0 20000,0",
     "lines=3 " U " fallback_role_moves=1 estimated_width_moves=2"},
    // Travel before the first extrusion produces nothing; travel inside a layer is kept.
    {"G0 X5\nG1 X10 E1", "z0 | P400 e1: 5000,0 10000,0", "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X10 E1\nG0 X20\nG1 X30 E2", "z0 | P400 e1: 0,0 10000,0 | T0: 10000,0 20000,0 | P400 e1: 20000,0 30000,0",
     "lines=3 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"G1 X10 E1\nG1 X20 E0.5", "z0 | P400 e1: 0,0 10000,0 | T0: 10000,0 20000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    // Layers come from markers only.
    {"G1 Z0.2\nG1 X10 E1\nG1 Z5\nG1 X20 E2", "z200 | P400 e2: 0,0 10000,0 20000,0",
     "lines=4 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {";LAYER_CHANGE\n;Z:0.4\nG1 Z0.6 X10 E1", "z400 | P400 e1: 0,0 10000,0",
     "lines=3 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X10 E1\n;LAYER_CHANGE \nG1 X20 E2", "z0 | P400 e2: 0,0 10000,0 20000,0",
     "lines=3 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"G1 X10 E1\n;LAYER_CHANGE\nG1 X20 E2", "z0 | P400 e1: 0,0 10000,0 / z0 | P400 e1: 10000,0 20000,0",
     "lines=3 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"G1 X10 E1\n;LAYER:1\nG0 X20\nG1 X30 E2",
     "z0 | P400 e1: 0,0 10000,0 | T0: 10000,0 20000,0 / z0 | P400 e1: 20000,0 30000,0",
     "lines=4 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"; layer 2, Z = 0.400\nG1 X10 E1", "z400 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"; BEGIN_LAYER_OBJECT z=0.35\nG1 X10 E1", "z350 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {";LAYER:3 z = -- Z=1.5\nG1 X10 E1", "z1500 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"; layer x\nG1 Z0.3 X10 E1", "z300 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {";Z:0.4\nG1 X10 E1", "z400 | P400 e1: 0,0 10000,0", "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {";Z:abc\nG1 Z0.3 X10 E1", "z300 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"; Z_HEIGHT: 0.6\nG1 X10 E1", "z600 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    // Roles.
    {";TYPE:Custom\nG1 X10 E1\nG1 X20 E2", "z0 | P400 e2: 0,0 10000,0 20000,0",
     "lines=3 unknown_roles=[Custom] fallback_role_moves=2 estimated_width_moves=2"},
    {";TYPE:\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 unknown_roles=[] fallback_role_moves=1 estimated_width_moves=1"},
    {"; skirt\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 unknown_roles=[skirt] fallback_role_moves=1 estimated_width_moves=1"},
    {"; 'Sparse Infill Path'\nG1 X10 E1", "z0 | I400 e1: 0,0 10000,0", "lines=2 estimated_width_moves=1"},
    {"; 'Stacked Sparse Infill', 1.1 [feed mm/s]\nG1 X10 E1", "z0 | I400 e1: 0,0 10000,0",
     "lines=2 estimated_width_moves=1"},
    {"; 'Raft Path'\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 unknown_roles=[Raft Path] fallback_role_moves=1 estimated_width_moves=1"},
    {"; support material\nG1 X10 E1", "z0 | S400 e1: 0,0 10000,0", "lines=2 estimated_width_moves=1"},
    {"; perimeter \nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"; FEATURE: Sparse infill\nG1 X10 E1\n;TYPE:Bridge\nG1 X20 E2\n;TYPE:SUPPORT\nG1 X30 E3",
     "z0 | I400 e1: 0,0 10000,0 | K400 e1: 10000,0 20000,0 | S400 e1: 20000,0 30000,0",
     "lines=6 estimated_width_moves=3"},
    {";TYPE:FILL\n;foo\nG1 X10 E1\n;LAYER:1\nG1 X20 E2",
     "z0 | I400 e1: 0,0 10000,0 / z0 | P400 e1: 10000,0 20000,0",
     "lines=5 " U " fallback_role_moves=1 estimated_width_moves=2"},
    // Unicode White_Space is trimmed; other characters are not.
    {";TYPE:\xE2\x80\x83Sparse infill\xC2\xA0\n;WIDTH:\xE3\x80\x80" "0.45\xE2\x80\x89\nG1 X10 E1",
     "z0 | I450 e1: 0,0 10000,0", "lines=3"},
    {";TYPE:\xE2\x80\x8B" "FILL\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 unknown_roles=[\xE2\x80\x8B" "FILL] fallback_role_moves=1 estimated_width_moves=1"},
    {";TYPE:\x1C" "FILL\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 unknown_roles=[\x1C" "FILL] fallback_role_moves=1 estimated_width_moves=1"},
    // Widths: comments, epochs, estimation and the joining tolerance.
    {";WIDTH:0.45\nG1 X10 E1\n;WIDTH:0.45\nG1 X20 E2\n;WIDTH:0.5\nG1 X30 E3",
     "z0 | P450 e2: 0,0 10000,0 20000,0 | P500 e1: 20000,0 30000,0", "lines=6 " U " fallback_role_moves=3"},
    {";WIDTH:0\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"M83\nM200 D1.75\n;HEIGHT:0.2\nG1 X10 E0.8\nG1 X20 E0.83", "z0 | P400 e1.63: 0,0 10000,0 20000,0",
     "lines=5 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"M83\nM200 D1.75\n;HEIGHT:0.2\nG1 X10 E0.8\nG1 X20 E0.9",
     "z0 | P400 e0.8: 0,0 10000,0 | P450 e0.9: 10000,0 20000,0",
     "lines=5 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"M83\n;HEIGHT:0.2\nG1 X10 E0.5", "z0 | P601 e0.5: 0,0 10000,0",
     "lines=3 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"M83\nM200 D1.75\nM200 D0\n;Layer height: 0.2\nG1 X10 E0.5", "z0 | P601 e0.5: 0,0 10000,0",
     "lines=5 " U " fallback_role_moves=1 estimated_width_moves=1"},
    // Modes.
    {"G91\nG1 X10", "", "lines=2 skipped_g91_moves=1"},
    {"G91\nG90\nG1 X10 E1", "z0 | P400 e1: 0,0 10000,0", "lines=3 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G20\nG1 X1 E1", "z0 | P400 e25.4: 0,0 25400,0", "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"M83 G1 X5 E1\nG1 X10 E1\nG1 X20 E1", "z0 | P400 e2: 0,0 10000,0 20000,0",
     "lines=3 " U " fallback_role_moves=2 estimated_width_moves=2"},
    {"G92 E0 G1 X5\nG1 X10 E1", "z0 | P400 e1: 5000,0 10000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X10 E1\nG92 X0\nG1 X5 E2", "z0 | P400 e2: 0,0 10000,0 5000,0",
     "lines=3 " U " fallback_role_moves=2 estimated_width_moves=2"},
    // Words, comments, line numbers and checksums.
    {"N7 G1 X5 E2*91", "z0 | P400 e2: 0,0 5000,0", "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 (comment; still comment) X5 E1", "z0 | P400 e1: 0,0 5000,0",
     "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X5)1 E1", "z0 | P400 e1: 0,0 51000,0", "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X5 (E1 ; unclosed\nG1 X6 E1", "z0 | P400 e1: 5000,0 6000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X2E5 E1", "z0 | P400 e1: 0,0 200000000,0", "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"g1x10 y5 e1", "z0 | P400 e1: 0,0 10000,5000", "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X 10 E1", "", "lines=1 zero_length_extrudes=1"},
    {"X10 G1 E1", "z0 | P400 e1: 0,0 10000,0", "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1 X5 X10 X1e999 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    // Commands.
    {"M104 S200\nG28\nT1\nG10\nG17\nM104 S0", "", "lines=6 skipped_codes=[G28,M104,T1]"},
    {"M-1\nG1e20\nM73.2 P0\nG29.2", "", "lines=4 skipped_codes=[G100000000000000000000,G29,M-1,M73]"},
    {"G0.6 X5 E1", "z0 | P400 e1: 0,0 5000,0", "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1"},
    {"G1.5 X5 E1", "z0 | P400 e1: 0,0 5000,0",
     "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1 arcs_flattened=1"},
    {"G1e999 X5 E1\nG X5 E1\nGx X5 E1", "", "lines=3"},
    // Degenerate and overflowing moves.
    {"G1 X0.0004 E1", "", "lines=1 zero_length_extrudes=1"},
    {"G1 X1e16 E1\nG1 X1 E2", "z0 | P400 e2: 0,0 1000,0",
     "lines=2 " U " fallback_role_moves=1 estimated_width_moves=1 overflow_skips=1"},
    {"G1 X9e15 E1\nG1 X8.999e15", "", "lines=2 overflow_skips=1"},
    {"G92 X1e16\nG1 X1 E1", "", "lines=2 overflow_skips=1"},
    {"G2 X10 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1 arcs_flattened=1"},
    {"G2 X10 R1 E1", "z0 | P400 e1: 0,0 10000,0",
     "lines=1 " U " fallback_role_moves=1 estimated_width_moves=1 arcs_flattened=1"},
    {"G2 I0.0001 E1", "", "lines=1 zero_length_extrudes=1 arcs_flattened=1"},
    {"G91\nG2 X10 I5", "", "lines=2 skipped_g91_moves=1"},
    {"G2 X10 I5", "", "lines=1 arcs_flattened=1"},
};

// Runs the table through the parser. An overflowing move is dropped whole, which the case "G1
// X1e16 E1", "G1 X1 E2" shows: the second move starts at the origin with flow 2, because the first
// changed neither the position nor E.
TEST(Gcode, Cases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const ParseResult r = parse_gcode(c.text);
        EXPECT_EQ(summary(r.program), c.plan);
        EXPECT_EQ(diag_summary(r.diagnostics), c.diag);
        expect_counts_match_plan(r);
    }
}

TEST(Gcode, HalvesRoundAwayFromZero) {
    // 1/16 mm is 62.5 µm exactly.
    const ParseResult r = parse_gcode("G1 X0.0625 Y-0.0625 E1");
    // 62.5 becomes 63 and −62.5 becomes −63. Rounding half to even would give 62 and −62, and
    // rounding half up would give −62 for Y, so the two signs together pin the rule.
    EXPECT_EQ(summary(r.program), "z0 | P400 e1: 0,0 63,-63");
}

TEST(Gcode, NulBytes) {
    // The explicit length of 32 bytes, 10 + 13 + 9 for the three lines, keeps the embedded NULs.
    // Built from the literal alone, the string would stop at the first NUL and hold just "G1".
    const std::string text("G1\0X10 E1\n\0\0;TYPE:FILL\nG1 X20\0E2", 32);
    const ParseResult r = parse_gcode(text);
    // NUL is neither a letter nor part of a number; the ;TYPE: line starts with NULs, so its
    // comment still starts at the ';' and applies.
    EXPECT_EQ(summary(r.program), "z0 | P400 e1: 0,0 10000,0 | I400 e1: 10000,0 20000,0");
    EXPECT_EQ(r.diagnostics.lines, 3u);
}

TEST(Gcode, DiagnosticsJson) {
    // Compared byte for byte, so the key order, the two-space indent and the absence of a final
    // newline are all fixed. Counters of 0 and empty arrays are still written.
    EXPECT_EQ(diagnostics_to_json(parse_gcode("").diagnostics),
              "{\n"
              "  \"lines\": 1,\n"
              "  \"layers\": 0,\n"
              "  \"extruding_toolpaths\": 0,\n"
              "  \"travel_toolpaths\": 0,\n"
              "  \"unknown_roles\": [],\n"
              "  \"fallback_role_moves\": 0,\n"
              "  \"estimated_width_moves\": 0,\n"
              "  \"zero_length_extrudes\": 0,\n"
              "  \"arcs_flattened\": 0,\n"
              "  \"skipped_g91_moves\": 0,\n"
              "  \"overflow_skips\": 0,\n"
              "  \"skipped_codes\": []\n"
              "}");
    // The quote inside the role name must come out escaped. An array with entries puts each on its
    // own line, unlike the "[]" of an empty one. Five LFs give 6 lines.
    EXPECT_EQ(diagnostics_to_json(parse_gcode(";TYPE:Cu\"stom\nM104\nT0\nG1 X10 E1\nG0 X20\n").diagnostics),
              "{\n"
              "  \"lines\": 6,\n"
              "  \"layers\": 1,\n"
              "  \"extruding_toolpaths\": 1,\n"
              "  \"travel_toolpaths\": 1,\n"
              "  \"unknown_roles\": [\n"
              "    \"Cu\\\"stom\"\n"
              "  ],\n"
              "  \"fallback_role_moves\": 1,\n"
              "  \"estimated_width_moves\": 1,\n"
              "  \"zero_length_extrudes\": 0,\n"
              "  \"arcs_flattened\": 0,\n"
              "  \"skipped_g91_moves\": 0,\n"
              "  \"overflow_skips\": 0,\n"
              "  \"skipped_codes\": [\n"
              "    \"M104\",\n"
              "    \"T0\"\n"
              "  ]\n"
              "}");
}

// Numbers are read correctly rounded: with relative E the flow is the parsed E itself.
TEST(Gcode, NumbersAreCorrectlyRounded) {
    // 9007199254740993 is 2^53 + 1, midway between two doubles, and the tie goes to the even one,
    // 9007199254740992. The late digit in the next entry lifts it above the midpoint, so it must
    // become 9007199254740994; a reader that drops late digits fails there. The last entries vary
    // the notation instead: a bare point at either end, a plus sign and leading zeros.
    const char* hard[] = {
        "0.1", "9007199254740993", "9007199254740993.0000000001", "1.7976931348623157e308",
        "123456789012345678901234567890", "0.30000000000000001665334536937734810635447502136230468750000001",
        "2.0000000000000004440892098500626", "2.00000000000000044408920985006261616955", "7.038531e-2",
        "1e23", "8.98846567431158e307", "4.5035996273704955e15", ".5", "5.", "+3", "00001.2500",
    };
    std::mt19937_64 rng(7);
    std::vector<std::string> texts(std::begin(hard), std::end(hard));
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        const int digits = 1 + static_cast<int>(rng() % 40);
        // Ranges from before the first digit to after the last. When it equals digits, the loop
        // never reaches it and the number is written without a point.
        const int point = static_cast<int>(rng() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point) s += '.';
            s += static_cast<char>('0' + rng() % 10);
        }
        // A string of zeros gets a final 1, so "0.00" becomes "0.001" and the value is not zero.
        if (s.find_first_not_of("0.") == std::string::npos) s += "1";
        if (rng() % 2) s += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
        texts.push_back(s);
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        // strtod is the reference, so the program must keep the decimal point of the "C" locale
        // while this test runs.
        const double want = std::strtod(t.c_str(), nullptr);
        const ParseResult r = parse_gcode(std::string("M83\nG1 X1 E").append(t));
        // An E of 1e-6 or less does not count as extrusion, and one that overflows counts as
        // absent, so neither opens a layer. The negated comparison would also catch a NaN.
        if (!(want > 1e-6) || !std::isfinite(want)) {
            EXPECT_EQ(r.program.layers.size(), 0u);
            continue;
        }
        ASSERT_EQ(r.program.layers.size(), 1u);
        ASSERT_TRUE(r.program.layers[0].toolpaths[0].flow_e.has_value());
        // Compared exactly, with no tolerance: even the neighbouring double is a failure.
        EXPECT_EQ(*r.program.layers[0].toolpaths[0].flow_e, want);
    }
}

// ---- Arcs -------------------------------------------------------------------------------

const std::vector<Point>& only_path(const ParseResult& r) {
    // Gives the failure path something to return by reference. ADD_FAILURE does not end the test,
    // so callers continue with this empty path and must check its size before using front(). On
    // success the reference points into r, which has to outlive it.
    static const std::vector<Point> none;
    if (r.program.layers.size() != 1 || r.program.layers[0].toolpaths.size() != 1) {
        ADD_FAILURE() << "expected one toolpath, got " << summary(r.program);
        return none;
    }
    return r.program.layers[0].toolpaths[0].path.points;
}

// Draws a half circle about (5, 0) mm three ways: by centre offset, by radius, and by centre
// offset in the other direction.
TEST(Gcode, ArcHalfCircle) {
    for (const char* text : {"G2 X10 Y0 I5 J0 E1", "G2 X10 Y0 R5 E1", "G3 X10 Y0 I5 J0 E1"}) {
        SCOPED_TRACE(text);
        const ParseResult r = parse_gcode(text);
        const auto& pts = only_path(r);
        // Sweep π, radius 5000 µm: segment angle 2·acos(0.996) ≈ 0.17895, so 18 segments.
        ASSERT_EQ(pts.size(), 19u);
        EXPECT_EQ(pts.front(), (Point{0, 0}));
        EXPECT_EQ(pts.back(), (Point{10000, 0}));
        const bool clockwise = text[1] == '2';
        // The end points were compared exactly above, so only the inner ones are measured. They
        // are rounded to whole µm, hence the tolerance of 1. From (0, 0) to (10, 0) a clockwise
        // arc bulges towards positive y.
        for (size_t k = 1; k + 1 < pts.size(); ++k) {
            const double dx = static_cast<double>(pts[k].x) - 5000, dy = static_cast<double>(pts[k].y);
            EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), 5000.0, 1.0);
            EXPECT_TRUE(clockwise ? pts[k].y > 0 : pts[k].y < 0);
            // The chord midpoint stays within the sagitta limit (plus rounding).
            const double mx = (static_cast<double>(pts[k].x + pts[k - 1].x)) / 2 - 5000;
            const double my = (static_cast<double>(pts[k].y + pts[k - 1].y)) / 2;
            EXPECT_GE(std::sqrt(mx * mx + my * my), 5000.0 - 20.0 - 1.0);
        }
        // One arc counts as one move in each of these counters, although it became 18 segments.
        EXPECT_EQ(r.diagnostics.arcs_flattened, 1u);
        EXPECT_EQ(r.diagnostics.fallback_role_moves, 1u);
        EXPECT_EQ(r.diagnostics.estimated_width_moves, 1u);
        EXPECT_EQ(r.program.layers[0].toolpaths[0].flow_e, 1.0);
    }
    // Both forms describe the same centre, so the points must agree to the µm and not just in
    // shape.
    EXPECT_EQ(parse_gcode("G2 X10 Y0 I5 J0 E1").program, parse_gcode("G2 X10 Y0 R5 E1").program);
}

// Segment count N = clamp(ceil(K / (2·acos(1 − 20/ρ))), 1, 4096).
size_t expected_segments(double sweep, double rho) {
    // For a sweep of π/3 and a radius of 10000 µm this is 1.0472 / 0.12651 = 8.28, so 9. There is
    // no lower clamp because a positive sweep already rounds up to at least 1; the tiny-radius
    // case states its count directly.
    const double n = std::ceil(sweep / (2 * std::acos(1 - 20 / rho)));
    return n > 4096 ? 4096 : static_cast<size_t>(n);
}

TEST(Gcode, ArcSegmentCounts) {
    const double pi = 3.141592653589793;
    struct ArcCase {
        const char* text;
        size_t segments;
    };
    const ArcCase cases[] = {
        {"G2 X10 Y0 R10 E1", expected_segments(pi / 3, 10000)},       // minor arc, 9
        {"G2 X10 Y0 R-10 E1", expected_segments(5 * pi / 3, 10000)},  // major arc, 42
        {"G3 X10 Y0 R10 E1", expected_segments(pi / 3, 10000)},
        {"G2 X0 Y0 I5 J0 E1", expected_segments(2 * pi, 5000)},       // full circle, 36
        {"G3 X0 Y0 I1000 E1", expected_segments(2 * pi, 1e6)},        // 497
        {"G2 X0 Y0 I100000 E1", 4096},                                // clamped
        {"G2 X0 Y0 I1e15 E1", 4096},                                  // radius 1e18 µm
        {"G2 X0.01 Y0 I0.005 E1", 1},                                 // radius ≤ 20 µm: one segment
    };
    // These literals check the helper itself, so a mistake in its formula shows up here and not as
    // a parser failure below.
    EXPECT_EQ(cases[0].segments, 9u);
    EXPECT_EQ(cases[1].segments, 42u);
    EXPECT_EQ(cases[3].segments, 36u);
    for (const ArcCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ParseResult r = parse_gcode(c.text);
        // N segments laid end to end have N + 1 points. The full circle of 36 segments has 37,
        // with the origin as both first and last.
        EXPECT_EQ(only_path(r).size(), c.segments + 1);
        EXPECT_EQ(r.diagnostics.arcs_flattened, 1u);
    }
    // Clockwise from (0,0) to (10,0) both arcs pass above the chord: the minor one about a
    // centre below it (peak 10 − 5·√3 mm), the major one about a centre above it (peak 10 + 5·√3).
    const auto peak = [](const char* text) {
        const ParseResult r = parse_gcode(text);
        // Starts at the height of the chord, so an arc that passes below it reports 0, far from
        // either expected peak.
        int64_t y = 0;
        for (const Point& p : only_path(r)) y = std::max(y, p.y);
        return y;
    };
    // 10000 − 8660 = 1340 µm. The top of the arc may fall between two vertices, which then lie up
    // to 20 µm lower; the tolerance of 25 covers that and the rounding.
    EXPECT_NEAR(static_cast<double>(peak("G2 X10 Y0 R10 E1")), 1340.0, 25.0);
    EXPECT_NEAR(static_cast<double>(peak("G2 X10 Y0 R-10 E1")), 18660.0, 25.0);
    // The mirror image: anticlockwise towards negative x also passes above the chord.
    EXPECT_NEAR(static_cast<double>(peak("G3 X-10 Y0 R10 E1")), 1340.0, 25.0);
}

TEST(Gcode, ArcsJoinAndTravel) {
    // An extruding arc: one role resolution, one width, the whole flow on its first segment,
    // joined with the preceding line.
    const ParseResult r = parse_gcode(";TYPE:FILL\n;WIDTH:0.4\nG1 X1 E1\nG2 X10 Y0 I4.5 E2\nG0 X0\nG3 X10 Y0 I5");
    ASSERT_EQ(r.program.layers.size(), 1u);
    const auto& tps = r.program.layers[0].toolpaths;
    // Four moves give two toolpaths: the line and arc that extrude, then the line and arc that
    // travel.
    ASSERT_EQ(tps.size(), 2u);
    EXPECT_EQ(tps[0].kind, SegmentKind::extrude(RegionKind::Infill));
    // E is absolute here, so the line adds 1 and the arc from E1 to E2 adds another 1.
    EXPECT_EQ(tps[0].flow_e, 2.0);
    EXPECT_GT(tps[0].path.points.size(), 10u);
    // The travel line and the non-extruding arc join into one travel toolpath.
    EXPECT_TRUE(tps[1].kind.is_travel());
    EXPECT_EQ(tps[1].path.points.front(), (Point{10000, 0}));
    // The end of the travel line is also the start of the arc and is stored once, so the arc's own
    // points begin at index 2.
    EXPECT_EQ(tps[1].path.points[1], (Point{0, 0}));
    EXPECT_EQ(tps[1].path.points.back(), (Point{10000, 0}));
    EXPECT_EQ(r.diagnostics.arcs_flattened, 2u);
}

// ---- Robustness -------------------------------------------------------------------------

TEST(Gcode, HostileInputs) {
    // A million digits lie far beyond the range of a double, and would also overrun a number
    // buffer of modest fixed size.
    const std::string million(1000000, '7');
    const std::string zeros(1000000, '0');
    struct Hostile {
        std::string text;
        // A null pointer leaves the plan open, so only the counter and range checks apply. An
        // empty string is stricter: it demands that no layer was opened.
        const char* plan;
    };
    // A number that overflows leaves its word absent, and one that underflows reads as 0. The move
    // with the huge negative exponent is therefore zero length but still takes E to 1, so the move
    // after it extrudes 1 and not 2. In the long run of e's the number ends before the first e,
    // which leaves X1.
    const Hostile cases[] = {
        {"G1 X" + million + " E1", ""},                              // overflows to inf: X absent
        {"G1 X0." + zeros + "1 E1", ""},                             // underflows: zero length
        {"G1 X1" + zeros + " E1", ""},
        {"G1 X1e" + million + " E1", ""},
        {"G1 X1e-" + million + " E1\nG1 X1 E2", "z0 | P400 e1: 0,0 1000,0"},
        {"M83\nG1 X1 E0." + zeros + "5", ""},
        {"G1 X1e308 E1\nG1 X-1e308 E2\nG1 X4.9e-324 E3", ""},
        {";Z:" + million + "\n;WIDTH:1e" + million + "\nG1 X1 E1", "z0 | P400 e1: 0,0 1000,0"},
        {"G2 X0 Y0 I5e18 E1", nullptr},
        {"G2 X1e15 Y0 R-1e15 E1", nullptr},
        {"G2 X1 Y0 R1e300 E1", nullptr},
        {"G2 X1 Y0 R1e-300 E1", "z0 | P400 e1: 0,0 1000,0"},
        {"G3 X-8e15 Y8e15 I1e300 J-1e300 E1", nullptr},
        {std::string(3000000, 'X'), ""},
        {std::string(3000000, '('), ""},
        {std::string(1000000, ';') + "\n" + std::string(1000000, '\n'), ""},
        {"G1 X" + std::string(1000000, '-') + " E1", ""},
        {"G1 X1" + std::string(1000000, 'e') + "1 E1", "z0 | P400 e1: 0,0 1000,0"},
    };
    for (const Hostile& c : cases) {
        // The label is cut to 60 characters because the texts run to millions of bytes.
        SCOPED_TRACE(c.text.substr(0, 60));
        const ParseResult r = parse_gcode(c.text);
        expect_counts_match_plan(r);
        if (c.plan) {
            EXPECT_EQ(summary(r.program), c.plan);
        }
        for (const lo::Layer& l : r.program.layers)
            for (const lo::Toolpath& t : l.toolpaths) {
                // Each of these texts holds at most one arc, so a toolpath has no more than 4096
                // segments and one starting point.
                EXPECT_LE(t.path.points.size(), 4097u);
                for (const Point& p : t.path.points) {
                    // The largest int64_t is about 9.22e18, so this bound keeps coordinates a
                    // little inside the range of their type.
                    EXPECT_LT(std::abs(static_cast<double>(p.x)), 9e18);
                    EXPECT_LT(std::abs(static_cast<double>(p.y)), 9e18);
                }
            }
    }
    // Many maximal arcs: every one is clamped to 4096 segments.
    std::string many;
    // Each circle ends where it starts and raises E by 1, so all 50 join into one toolpath.
    // Neighbours share their joint, which gives 50 · 4096 + 1 = 204801 points.
    for (int i = 0; i < 50; ++i) many += "G2 X0 Y0 I1e6 E" + std::to_string(i + 1) + "\n";
    const ParseResult r = parse_gcode(many);
    ASSERT_EQ(r.program.layers.size(), 1u);
    EXPECT_EQ(r.program.layers[0].toolpaths[0].path.points.size(), 50u * 4096u + 1u);
    EXPECT_EQ(r.diagnostics.arcs_flattened, 50u);
}

TEST(Gcode, RandomBytesNeverBreakTheCounts) {
    std::mt19937_64 rng(42);
    // Drawing from these characters makes commands, numbers, comments and fragments of markers
    // likely. The bytes of two multi-byte spaces are drawn one at a time, so broken UTF-8 turns up
    // as well.
    const std::string alphabet = "GMTXYZEIJRDNF0123456789.+-eE ;()*\n\r\t'\xC2\xA0\xE2\x80\x83:LAYER_CHANGE";
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        const size_t n = rng() % 200;
        // One draw in eight takes a byte from the full range, NUL included. A length of 0 is
        // possible too, so the empty text can occur.
        for (size_t k = 0; k < n; ++k)
            s += (rng() % 8 == 0) ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        const ParseResult r = parse_gcode(s);
        expect_counts_match_plan(r);
        size_t lines = 1;
        // Only LF ends a line; a lone CR does not add to the count.
        for (char c : s) lines += c == '\n';
        EXPECT_EQ(r.diagnostics.lines, lines);
        EXPECT_TRUE(std::is_sorted(r.diagnostics.skipped_codes.begin(), r.diagnostics.skipped_codes.end()));
        EXPECT_TRUE(std::is_sorted(r.diagnostics.unknown_roles.begin(), r.diagnostics.unknown_roles.end()));
        for (const lo::Layer& l : r.program.layers) {
            // A marker or a travel alone must not leave a layer behind, since layers open at an
            // extrusion.
            EXPECT_FALSE(l.toolpaths.empty());
            for (const lo::Toolpath& t : l.toolpaths) {
                EXPECT_GE(t.path.points.size(), 2u);
                // Flow and kind must agree both ways: an extrusion without flow fails, and so does
                // a travel with one.
                EXPECT_EQ(t.flow_e.has_value(), t.kind.is_extrude());
                if (t.kind.is_travel()) {
                    EXPECT_EQ(t.width_um, 0);
                } else {
                    EXPECT_GT(t.width_um, 0);
                }
            }
        }
    }
}

// ---- Real files -------------------------------------------------------------------------

// The checkout this file belongs to (sources are compiled by absolute path).
std::string source_root() {
    // Cuts the known relative path off the end by its length, so
    // "/w/vesk-core/tests/gcode_test.cpp" gives "/w/" with its slash kept for the caller to append
    // to. Moving or renaming this source means changing the literal as well.
    const std::string self = __FILE__;
    return self.substr(0, self.size() - std::string("vesk-core/tests/gcode_test.cpp").size());
}

// Reads in binary mode so that line endings arrive unchanged. A file that cannot be opened gives
// an empty string, which the caller has to tell apart from content.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Gcode, BundledFile) {
    const std::string text = read_file(source_root() + "tests/data/cura-2.3-puzzle.gcode");
    // Stops here when the file was not found, before the exact counts below fail one after
    // another.
    ASSERT_FALSE(text.empty());
    const ParseResult r = parse_gcode(text);
    const ParseDiagnostics& d = r.diagnostics;
    EXPECT_EQ(d.lines, 34283u);
    EXPECT_EQ(d.layers, 119u);
    EXPECT_EQ(d.extruding_toolpaths, 6364u);
    EXPECT_EQ(d.travel_toolpaths, 6363u);
    EXPECT_EQ(d.fallback_role_moves, 172u);
    // SKIRT has no role of its own, so it is listed as unknown and its moves take the fallback
    // role.
    EXPECT_EQ(d.unknown_roles, std::vector<std::string>{"SKIRT"});
    EXPECT_EQ(r.program.layers.front().z_um, 200);
    // The two heights fit 119 layers spaced 200 µm apart: 200 + 118 · 200 = 23800.
    EXPECT_EQ(r.program.layers.back().z_um, 23800);
}

}  // namespace
}  // namespace vesk
