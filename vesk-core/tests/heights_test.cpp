/*
 * Checks how heights_audit groups the extruding moves of a G-code text into layers and warns when
 * a layer deposits material outside the heights expected for it. A table of small programs drives
 * two tests: one compares the audit's layers and warning with literals, the other compares its
 * layers with those parse_gcode builds from the same text. That second comparison,
 * expect_layers_of_plan, also runs over random text and real files, so a change in how either side
 * splits layers shows up. The other tests pin the per-layer digest, the JSON form and the
 * shortening of long warnings. Layer heights come back in micrometres.
 */
#include "vesk/frontend/heights.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/frontend/gcode.hpp"

namespace vesk {
namespace {

// "z<z>[c] <min>..<max> n<extrusions>" per layer, "c" for a height from a comment.
std::string summary(const HeightsAudit& a) {
    // The separator goes in only once the string holds something, so an audit without layers gives
    // "", which is what the case with no extrusion expects.
    std::string s;
    for (const LayerHeights& l : a.layers) {
        if (!s.empty()) s += " / ";
        s.append("z").append(std::to_string(l.z_um)).append(l.z_from_comment ? "c " : " ");
        s.append(std::to_string(l.extrude_z_min_um)).append("..").append(std::to_string(l.extrude_z_max_um));
        s.append(" n").append(std::to_string(l.extrusions));
    }
    return s;
}

struct Case {
    const char* name;
    const char* gcode;
    const char* layers;   // summary()
    const char* warning;  // a fragment of the one warning, or "" for none
};

// Under a height comment a layer may extrude from the previous layer's height up to its own, with
// 10 micrometres of slack: at ;Z:0.2 a move at 0.210 passes and one at 0.211 warns. Without one, a
// layer takes the height of its first extruding move and may climb to the next layer's. G20 scales
// the moves but not the comment: 0.00787 inch is 0.1999 mm, which rounds to 200. A new row is also
// compared with parse_gcode by LayersAreThePlansOnCases.
const Case kCases[] = {
    {"layers with z-hops between them",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X10 E1\nG1 Z0.6\nG1 X0 Y5\nG1 Z0.2\nG1 X10 Y5 E2\n"
     ";LAYER_CHANGE\n;Z:0.4\nG1 Z0.8\nG1 X0\nG1 Z0.4\nG1 X10 E3\n",
     "z200c 200..200 n2 / z400c 400..400 n1", ""},
    {"a Z move edited under an unchanged comment",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X10 E1\n;LAYER_CHANGE\n;Z:0.4\nG1 Z0.9\nG1 X0 E2\n",
     "z200c 200..200 n1 / z400c 900..900 n1", "layer 1 (z 0.400 mm) extrudes at 0.900 mm, outside 0.200 to 0.400 mm"},
    {"an edit below the previous layer",
     ";LAYER_CHANGE\n;Z:0.2\nG1 X10 E1\n;LAYER_CHANGE\n;Z:0.4\nG1 Z0.1\nG1 X0 E2\nG1 Z0.4\nG1 X10 E3\n",
     "z200c 200..200 n1 / z400c 100..400 n2", "extrudes from 0.100 to 0.400 mm"},
    {"a spiral climbing to its layer's height",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X10 E1\n;LAYER_CHANGE\n;Z:0.4\nG1 X20 Z0.25 E2\nG1 X30 Z0.33 E3\nG1 X40 Z0.4 E4\n",
     "z200c 200..200 n1 / z400c 250..400 n3", ""},
    {"a spiral overshooting its layer",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X10 E1\n;LAYER_CHANGE\n;Z:0.4\nG1 X20 Z0.3 E2\nG1 X30 Z0.5 E3\n",
     "z200c 200..200 n1 / z400c 300..500 n2", "outside 0.200 to 0.400 mm"},
    {"heights within the slack of the comment",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.21\nG1 X10 E1\n;LAYER_CHANGE\n;Z:0.4\nG1 Z0.39\nG1 X0 E2\n",
     "z200c 210..210 n1 / z400c 390..390 n1", ""},
    {"just beyond the slack",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.211\nG1 X10 E1\n", "z200c 211..211 n1", "layer 0 (z 0.200 mm) extrudes at 0.211 mm"},
    {"no layer comments, one height", "G1 Z0.3\nG1 X10 E1\nG1 Z1\nG1 X0\nG1 Z0.3\nG1 X10 Y10 E2\n",
     "z300 300..300 n2", ""},
    {"no layer comments, two heights", "G1 Z0.3\nG1 X10 E1\nG1 Z0.6\nG1 X0 E2\n", "z300 300..600 n2",
     "no layer comments: the plan is one layer at z 0.300 mm, but the file extrudes from 0.300 to 0.600 mm"},
    {"layers at their first extruding move, climbing to the next",
     ";LAYER:0\nG0 Z0.2\nG1 X10 E1\n;LAYER:1\nG1 X20 Z0.21 E2\nG1 X30 Z0.4 E3\n;LAYER:2\nG1 X40 Z0.41 E4\nG1 X50 Z0.6 E5\n",
     "z200 200..200 n1 / z210 210..400 n2 / z410 410..600 n2", ""},
    {"a first-move layer that climbs past the next",
     ";LAYER:0\nG0 Z0.2\nG1 X10 E1\n;LAYER:1\nG1 X20 Z0.4 E2\nG1 X30 Z1.2 E3\n;LAYER:2\nG1 X40 Z0.6 E4\n",
     "z200 200..200 n1 / z400 400..1200 n2 / z600 600..600 n1", "layer 1 (z 0.400 mm) extrudes from 0.400 to 1.200 mm"},
    {"retractions, zero-length extrusion and travel do not count",
     ";LAYER_CHANGE\n;Z:0.2\nG1 X10 E1\nG1 E0.2\nG1 Z5 E1\nG1 X20\nG1 Z0.2\nG1 X30 E2\n", "z200c 200..200 n2", ""},
    {"moves under G91 are skipped",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X10 E1\nG91\nG1 Z5 X5 E1\nG90\nG1 X0 E3\n", "z200c 200..200 n2", ""},
    {"an extruding arc counts once, at its target",
     ";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X10 E1\nG2 X20 Y0 I5 J0 E2\nG3 X20 Y0 Z0.25 I-5 J0 E3\n",
     "z200c 200..250 n3", "extrudes from 0.200 to 0.250 mm"},
    {"arcs that deposit nothing do not count",
     ";LAYER_CHANGE\n;Z:0.2\nG1 X10 E1\nG2 X10 Z3 E2\nG2 X20 Z4 I5\n", "z200c 200..200 n1", ""},
    {"a full circle extrudes", ";LAYER_CHANGE\n;Z:0.2\nG1 X10 E1\nG2 X10 Y0 Z0.2 I5 E2\n", "z200c 200..200 n2", ""},
    {"inches", "G20\n;LAYER_CHANGE\n;Z:0.2\nG1 Z0.00787\nG1 X1 E1\n", "z200c 200..200 n1", ""},
    {"a height beyond the micrometre range saturates", ";LAYER_CHANGE\n;Z:0.2\nG1 Z1e17\nG1 X1 E1\n",
     "z200c 9223372036854775807..9223372036854775807 n1", "layer 0 (z 0.200 mm) extrudes at 9223372036854775.807 mm"},
    {"no extrusion at all", "G1 Z5\nG1 X10\n;LAYER_CHANGE\n", "", ""},
};

TEST(Heights, Cases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const HeightsAudit a = heights_audit(c.gcode);
        EXPECT_EQ(summary(a), c.layers);
        // Tests the first character, so an empty fragment selects the branch that expects no
        // warning at all.
        if (*c.warning) {
            // A fatal check, because the next lines index warnings[0] and must not run on an empty
            // list.
            ASSERT_EQ(a.warnings.size(), 1u);
            EXPECT_NE(a.warnings[0].find(c.warning), std::string::npos) << a.warnings[0];
            EXPECT_EQ(a.warnings[0].find('\n'), std::string::npos);
        } else {
            // The streamed warnings[0] is evaluated only when the check fails, and then the list
            // has an element to show.
            EXPECT_TRUE(a.warnings.empty()) << a.warnings[0];
        }
    }
}

// Extruding segments of the plan: with no arcs, one per extruding move the audit counts.
std::size_t extruding_segments(const lo::Layer& l) {
    // A path of k points holds k - 1 segments, so 4 points add 3 and a single point adds 0. Travel
    // toolpaths are left out, as the audit leaves travel moves out of its counts.
    std::size_t n = 0;
    for (const lo::Toolpath& t : l.toolpaths)
        if (t.kind.is_extrude()) n += t.path.points.size() - 1;
    return n;
}

// The audit's layers are the plan's, one for one and at the same heights.
void expect_layers_of_plan(std::string_view text, bool arcs) {
    // The text goes through the audit and the parser separately, so neither result is derived from
    // the other here.
    const HeightsAudit a = heights_audit(text);
    const lo::Program p = parse_gcode(text).program;
    // Fatal, since the loop uses one index for both lists. It leaves this helper only; the calling
    // test carries on with its next text.
    ASSERT_EQ(a.layers.size(), p.layers.size());
    for (std::size_t k = 0; k < a.layers.size(); ++k) {
        EXPECT_EQ(a.layers[k].index, k);
        EXPECT_EQ(a.layers[k].z_um, p.layers[k].z_um) << k;
        // A layer that deposits nothing is not listed, so a count of 0 would mean the audit kept
        // one it should have dropped.
        EXPECT_GE(a.layers[k].extrusions, 1u);
        EXPECT_LE(a.layers[k].extrude_z_min_um, a.layers[k].extrude_z_max_um);
        // An arc counts once in the audit but may become several straight segments in the plan.
        // With arcs the count is therefore an upper bound, and without them it must match exactly.
        if (arcs)
            EXPECT_LE(a.layers[k].extrusions, extruding_segments(p.layers[k])) << k;
        else
            EXPECT_EQ(a.layers[k].extrusions, extruding_segments(p.layers[k])) << k;
    }
}

TEST(Heights, LayersAreThePlansOnCases) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The table holds G2 and G3 rows, so every row is compared with the looser bound.
        expect_layers_of_plan(c.gcode, true);
    }
}

TEST(Heights, LayersAreThePlansOnRandomText) {
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    // Fragments rather than whole commands, so that joining them also yields broken numbers,
    // unclosed comments and words without a command. Both sides have to treat such text alike.
    const char* const pieces[] = {"G1 ", "G0 ", "G2 ", "G3 ", "G92 ", "G91\n", "G90\n", "M83\n", "M82\n", "G20\n",
                                  "G21\n", "X", "Y", "Z", "E", "I", "J", "R", "-", ".", "1", "2", "5", "0", " ",
                                  "\n", "\r\n", ";LAYER_CHANGE\n", ";Z:", ";LAYER:3\n", "; layer 2, Z = 1.5\n",
                                  "(", ")", ";", "*", "N3 "};
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        // Between 0 and 119 pieces, so the empty text is tried as well.
        const std::size_t n = rng() % 120;
        for (std::size_t k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
        SCOPED_TRACE(s);
        expect_layers_of_plan(s, true);
        // No arcs: the counts are exact.
        std::string linear;
        for (std::size_t k = 0; k < n; ++k) {
            // Draws new pieces instead of filtering the ones in s, so the arc-free text is a
            // different program.
            const char* piece = pieces[rng() % std::size(pieces)];
            // Drops what begins with G2 or G3. That takes out "G20" and "G21" too, so the arc-free
            // texts do not switch units. No other piece can complete a G2 or G3 word.
            if (piece[0] == 'G' && (piece[1] == '2' || piece[1] == '3')) continue;
            linear += piece;
        }
        SCOPED_TRACE(linear);
        expect_layers_of_plan(linear, false);
    }
}

TEST(Heights, DigestFollowsTheSequenceOfHeights) {
    // The two comment lines are the same for each call, so two digests differ only through the
    // moves. The at(0) throws if the moves leave no layer.
    auto digests = [](const std::string& moves) {
        return heights_audit(";LAYER_CHANGE\n;Z:0.4\n" + moves).layers.at(0).digest;
    };
    const uint64_t up = digests("G1 X1 Z0.3 E1\nG1 X2 Z0.4 E2\n");
    EXPECT_EQ(up, digests("G1 X1 Z0.3 E1\nG1 X2 Z0.4 E2\n"));
    EXPECT_NE(up, digests("G1 X1 Z0.4 E1\nG1 X2 Z0.3 E2\n"));  // order counts
    // Only the last height changes here, from 400 to 410 micrometres.
    EXPECT_NE(up, digests("G1 X1 Z0.3 E1\nG1 X2 Z0.41 E2\n"));
    // A height cut into more moves is the same sequence of heights.
    EXPECT_EQ(up, digests("G1 X1 Z0.3 E1\nG1 X1.5 E1.5\nG1 X2 Z0.4 E2\nG1 X3 E3\n"));
    // Only neighbouring repeats collapse. The heights 300, 400, 300 return to an earlier value and
    // so differ from 300, 400.
    EXPECT_NE(up, digests("G1 X1 Z0.3 E1\nG1 X2 Z0.4 E2\nG1 X3 Z0.3 E3\n"));
    // The layer's own height is not part of it (a comment edit alone shows in the plan).
    EXPECT_EQ(heights_audit(";LAYER_CHANGE\n;Z:0.2\nG1 Z0.2\nG1 X1 E1\n").layers[0].digest,
              heights_audit(";LAYER_CHANGE\n;Z:0.3\nG1 Z0.2\nG1 X1 E1\n").layers[0].digest);
}

TEST(Heights, Json) {
    const HeightsAudit a = heights_audit("G1 Z0.3\nG1 X10 E1\nG1 Z0.6\nG1 X0 E2\n");
    std::ostringstream digest;
    digest << std::hex;
    // The width applies to the next output only, while hex and the fill character persist.
    // Together they give 16 digits with leading zeros.
    digest.width(16);
    digest.fill('0');
    digest << a.layers[0].digest;
    // The digest and the warning are taken from the audit itself, so this pins the layout and not
    // their values. The warning is pasted in unescaped, which works while its text has no quote or
    // backslash.
    EXPECT_EQ(heights_audit_to_json(a),
              "{\n"
              "  \"layer_comments\": false,\n"
              "  \"warnings\": [\n"
              "    \"" + a.warnings.at(0) + "\"\n"
              "  ],\n"
              "  \"layers\": [\n"
              "    {\n"
              "      \"index\": 0,\n"
              "      \"z_um\": 300,\n"
              "      \"extrude_z_min_um\": 300,\n"
              "      \"extrude_z_max_um\": 600,\n"
              "      \"extrusions\": 2,\n"
              "      \"digest\": \"" + digest.str() + "\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(heights_audit_to_json(heights_audit("")), "{\n  \"layer_comments\": false,\n  \"warnings\": [],\n  \"layers\": []\n}");
}

TEST(Heights, NamesAFewLayersAndCountsTheRest) {
    std::string s;
    // Layer k is announced at k mm but extrudes at k + 5 mm, for example 6 mm under ;Z:1, so all
    // seven layers fall outside their range. E rises by 1 each time, which makes each X move an
    // extrusion.
    for (int k = 1; k <= 7; ++k)
        s += ";LAYER_CHANGE\n;Z:" + std::to_string(k) + "\nG1 Z" + std::to_string(k + 5) + "\nG1 X" + std::to_string(k) + " E" +
             std::to_string(k) + "\n";
    const HeightsAudit a = heights_audit(s);
    ASSERT_EQ(a.warnings.size(), 1u);
    // Compares the position found with the length of the prefix, 38 characters. It fixes where the
    // phrase starts, not what the prefix says.
    EXPECT_EQ(a.warnings[0].find("in 7 of 7 layers: layer 0 "), std::string("extrusion outside its layer's heights ").size());
    // Layers 0 to 2 are named and the other 7 - 3 = 4 are given as a number.
    EXPECT_NE(a.warnings[0].find("; layer 2 "), std::string::npos);
    EXPECT_EQ(a.warnings[0].find("; layer 3 "), std::string::npos);
    EXPECT_NE(a.warnings[0].find("; and 4 more"), std::string::npos);
}

// Real slicer files, read from $VESK_CORPUS or ../shared/corpus/gcode beside the checkout.
TEST(Heights, CorpusLayersAreThePlans) {
    namespace fs = std::filesystem;
    // Four steps up from this source path: tests, vesk-core, the checkout, and the directory that
    // holds the checkout.
    fs::path dir = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "shared" / "corpus" / "gcode";
    if (const char* env = std::getenv("VESK_CORPUS")) dir = env;
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing,
    // so a machine without the corpus skips the test.
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".gcode") continue;
        SCOPED_TRACE(entry.path().string());
        // Binary mode keeps the bytes as stored, line endings included.
        std::ifstream f(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        expect_layers_of_plan(text, true);
        ++files;
    }
    // Without this, a directory holding no .gcode file would pass having compared nothing.
    EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace vesk
