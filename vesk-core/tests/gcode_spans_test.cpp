/*
 * Checks the parse_gcode overload that also reports, for each toolpath, the first and last source
 * line it came from. One test pins the spans of a small text by hand; the other builds random
 * programs and looks the reported lines up in the output of split_lines. Both also parse the same
 * text without spans and expect an equal program, so asking for spans must not alter the result.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/frontend/gcode.hpp"

namespace vesk {
namespace {

// Cuts on LF only, so there is one more piece than there are LFs: "a\n" gives "a" and "". The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t lf = text.find('\n');
        out.push_back(text.substr(0, lf));
        if (lf == std::string_view::npos) return out;
        text.remove_prefix(lf + 1);
    }
}

TEST(GcodeSpans, SameParseAndOneSpanPerToolpath) {
    const std::string text =
        "G1 X1 Y1\n"             // 0: no layer yet
        ";TYPE:Perimeter\n"      // 1
        "G1 X2 Y1 E1\n"          // 2: extrusion opens the layer
        "G1 X3 Y1 E2 ; more\n"   // 3: joins
        "G0 X9 Y9\n"             // 4: travel
        "(x) G0 X9 Y10\n"        // 5: travel continues
        ";WIDTH:0.5\n"           // 6
        "G2 X11 Y10 I1 J0 E3\n"  // 7: an arc of several segments, one line
        ";LAYER_CHANGE\n"        // 8
        "G1 X12 Y10 E4\r\n"      // 9: next layer
        "G1 X12 Y10 E5\n";       // 10: zero length, not a segment
    std::vector<ToolpathSpan> spans;
    const ParseResult with = parse_gcode(text, spans);
    const ParseResult without = parse_gcode(text);
    EXPECT_EQ(with.program, without.program);
    EXPECT_EQ(with.diagnostics, without.diagnostics);
    const std::vector<ToolpathSpan> want = {{2, 3}, {4, 5}, {7, 7}, {9, 9}};
    EXPECT_EQ(spans, want);
}

TEST(GcodeSpans, RandomMovesKeepThePlanAndPointAtMoveLines) {
    std::mt19937_64 rng(7);
    const char* pieces[] = {"G1 X%d Y%d E%d\n", "G0 X%d Y%d\n", ";TYPE:FILL\n", ";WIDTH:0.%d\n", ";LAYER:%d\n",
                            "M104 S%d\n", "G92 E%d\n", "G3 X%d Y%d I1 J1 E%d\n", "\n"};
    for (int round = 0; round < 50; ++round) {
        std::string text;
        int e = 0;
        for (int k = 0; k < 200; ++k) {
            char buf[64];
            const auto& piece = pieces[rng() % std::size(pieces)];
            // Shorter formats ignore the surplus arguments, yet e still grows. "G92 E%d" prints
            // the first random number, not e, so the E origin jumps.
            std::snprintf(buf, sizeof buf, piece, static_cast<int>(rng() % 30), static_cast<int>(rng() % 30),
                          e += static_cast<int>(rng() % 3));
            text += buf;
        }
        std::vector<ToolpathSpan> spans;
        const ParseResult with = parse_gcode(text, spans);
        ASSERT_EQ(with.program, parse_gcode(text).program);
        std::size_t n = 0;
        for (const auto& l : with.program.layers) n += l.toolpaths.size();
        ASSERT_EQ(spans.size(), n);
        const auto lines = split_lines(text);
        uint64_t prev_last = 0;
        for (const ToolpathSpan& s : spans) {
            ASSERT_LE(s.first_line, s.last_line);
            ASSERT_LT(s.last_line, lines.size());
            ASSERT_GE(s.first_line, prev_last);  // toolpaths follow the text
            // Markers, M104 and blank lines do not begin with G, so a span that ends on one fails
            // here.
            EXPECT_EQ(lines[s.first_line].substr(0, 1), "G");
            EXPECT_EQ(lines[s.last_line].substr(0, 1), "G");
            prev_last = s.last_line;
        }
    }
}

}  // namespace
}  // namespace vesk
