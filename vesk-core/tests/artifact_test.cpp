/*
 * Checks a plan's two stored forms: the byte stream behind its hash and the versioned JSON
 * envelope. The hashing tests send the one-toolpath plan of with_flow through canonical_bytes into
 * a StringSink and compare the result with canonical_hash. The import tests look at which
 * alternative import_versioned returned, a lo::Program or an ArtifactError, before std::get, which
 * throws on the wrong one. Error positions are compared with the input text, so line breaks and
 * columns in the literals matter.
 */
#include "vesk/ir/artifact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "vesk/ir/lo_json.hpp"

namespace vesk {
namespace {

// Offers the two calls canonical_bytes makes on its sink, and keeps the bytes so that they can be
// hashed in one go or inspected by offset.
struct StringSink {
    std::string bytes;
    void byte(uint8_t b) { bytes.push_back(static_cast<char>(b)); }
    void u64_be(uint64_t v) {
        // Most significant byte first: the shifts run 56, 48, ... 0, so 0x0102 gives six zero
        // bytes, then 01, 02. The counter must be signed, as the loop ends at -8.
        for (int s = 56; s >= 0; s -= 8) byte(static_cast<uint8_t>(v >> s));
    }
};

lo::Program with_flow(std::optional<double> flow) {
    lo::Program p;
    // A negative z and y put sign handling into the bytes, and a single point keeps the stream at
    // 61 bytes for the offsets checked below.
    p.layers.push_back({-5, {{SegmentKind::extrude(RegionKind::Support), {{{1, -2}}}, 7, flow}}});
    return p;
}

// The folded hash equals the hash of the byte string built in full.
TEST(Artifact, HashFoldsTheCanonicalBytes) {
    for (std::optional<double> flow : {std::optional<double>{}, std::optional<double>{0.0},
                                       std::optional<double>{std::numeric_limits<double>::quiet_NaN()},
                                       std::optional<double>{-std::numeric_limits<double>::infinity()},
                                       std::optional<double>{1e-5}}) {
        const lo::Program p = with_flow(flow);
        StringSink s;
        canonical_bytes(s, p);
        Fnv128 h;
        h.bytes(s.bytes);
        EXPECT_EQ(canonical_hash(p), h.value());
    }
    StringSink nan;
    canonical_bytes(nan, with_flow(std::numeric_limits<double>::quiet_NaN()));
    StringSink inf;
    canonical_bytes(inf, with_flow(std::numeric_limits<double>::infinity()));
    // No payload follows the tag of a non-finite flow, so NaN and infinity hash alike.
    EXPECT_EQ(nan.bytes, inf.bytes);
    // layers, 0x01, z, toolpaths, 0x02, 0x10, role 4, width, 0xf2, points, x, y
    ASSERT_EQ(nan.bytes.size(), 8u + 1 + 8 + 8 + 1 + 1 + 1 + 8 + 1 + 8 + 16);
    // The role follows 8 + 1 + 8 + 8 + 1 + 1 = 27 bytes; role and width take 9 more, which puts
    // the flow tag at 36.
    EXPECT_EQ(static_cast<uint8_t>(nan.bytes[27]), 4);
    EXPECT_EQ(static_cast<uint8_t>(nan.bytes[36]), 0xf2);
}

TEST(Artifact, QuantisedFlowRoundsHalfAwayAndSaturates) {
    EXPECT_EQ(quantised_flow(0.000025), 3);  // 2.5000000000000004
    // The scale is 1e5, so -0.125 becomes -12500.
    EXPECT_EQ(quantised_flow(-0.125), -12500);
    EXPECT_EQ(quantised_flow(0.000015), 2);
    EXPECT_EQ(quantised_flow(-0.000015), -2);
    // Converting a double outside the int64_t range is undefined in C++, so the clamp has to come
    // before the cast.
    EXPECT_EQ(quantised_flow(9.3e13), INT64_MAX);  // 9.3e18 >= 2^63
    EXPECT_EQ(quantised_flow(-9.2233720368547758e13), INT64_MIN);
    EXPECT_EQ(quantised_flow(-1e300), INT64_MIN);
}

TEST(Artifact, NonFiniteFlowExportsAsNullAndReadsBackAbsent) {
    const lo::Program p = with_flow(std::numeric_limits<double>::infinity());
    const std::string art = export_versioned(p);
    // JSON has no infinity. The null reads back as an absent flow, so this round trip does not
    // restore the plan exactly.
    EXPECT_NE(art.find("\"flow_e\": null,"), std::string::npos);
    auto back = import_versioned(art);
    ASSERT_TRUE(std::holds_alternative<lo::Program>(back));
    EXPECT_EQ(std::get<lo::Program>(back), with_flow(std::nullopt));
}

TEST(Artifact, PlanErrorsPointIntoTheArtifactText) {
    const std::string art = "{\"schema_version\": 1, \"kind\": \"vesk.lo.program\",\n\"program\": {\"layers\": 5}}";
    auto got = import_versioned(art);
    ASSERT_TRUE(std::holds_alternative<ArtifactError>(got));
    const ArtifactError& e = std::get<ArtifactError>(got);
    EXPECT_EQ(e.kind, ArtifactErrorKind::Malformed);
    EXPECT_NE(e.message.find("line 2"), std::string::npos) << e.message;
}

// A repeated key anywhere in the plan keeps its last value; the earlier values are not
// read, and errors after them name the place in the artifact's own text.
TEST(Artifact, RepeatedKeysAreReadInPlace) {
    const std::string head = "{\"schema_version\": 1, \"kind\": \"vesk.lo.program\", \"program\": ";
    // The first "layers" and the first "z_um" have the wrong type and would fail if they were
    // read. Of the two "x" values 2 wins, giving the point (2, 3), and the unknown key "q" may
    // repeat keys inside as well.
    const std::string plan =
        "{\"layers\": 1, \"layers\": [{\"z_um\": \"no\", \"toolpaths\": [], \"z_um\": 200, \"toolpaths\": [[\"Travel\", "
        "{\"points\": [{\"x\": 1, \"x\": 2, \"y\": 3, \"q\": {\"a\": 1, \"a\": 2}}]}, 0]]}]}";
    auto got = import_versioned(head + plan + "}");
    ASSERT_TRUE(std::holds_alternative<lo::Program>(got)) << std::get<ArtifactError>(got).message;
    const lo::Program& p = std::get<lo::Program>(got);
    ASSERT_EQ(p.layers.size(), 1u);
    EXPECT_EQ(p.layers[0].z_um, 200);
    ASSERT_EQ(p.layers[0].toolpaths.size(), 1u);
    EXPECT_EQ(p.layers[0].toolpaths[0].path.points, (std::vector<Point>{{2, 3}}));

    // The last value is read by the plan's own rules, and its position is the text's.
    const std::string bad = head + "{\"layers\": [], \"layers\": [[7, []], [1.5, []]]}}";
    auto err = import_versioned(bad);
    ASSERT_TRUE(std::holds_alternative<ArtifactError>(err));
    const std::string& m = std::get<ArtifactError>(err).message;
    // find gives the zero-based index of the `1`; adding the three characters of `1.5` gives the
    // one-based column of its last character.
    const std::size_t col = bad.find("1.5") + 3;
    EXPECT_EQ(m, "malformed versioned artifact: invalid type: floating point `1.5`, expected i64 at line 1 column " +
                     std::to_string(col) + " (layers[1][0])");
    // Repeated keys of the envelope itself stay an error.
    auto twice = import_versioned("{\"schema_version\": 1, \"kind\": \"vesk.lo.program\", \"kind\": \"x\", \"program\": 1}");
    ASSERT_TRUE(std::holds_alternative<ArtifactError>(twice));
    EXPECT_NE(std::get<ArtifactError>(twice).message.find("duplicate field `kind`"), std::string::npos);
}

// Many repeats in one wide object and in many small ones: every one found, in any order.
TEST(Artifact, ManyRepeats) {
    std::string plan = "{\"layers\": [";
    for (int k = 0; k < 2000; ++k) {
        if (k) plan += ", ";
        plan += "{\"z_um\": " + std::to_string(k) + ", \"toolpaths\": 0, \"z_um\": " + std::to_string(2 * k);
        // The unknown keys alternate u0, u1, u0, u1, u0, so repeats are interleaved rather than
        // adjacent.
        for (int u = 0; u < 5; ++u) plan += ", \"u" + std::to_string(u % 2) + "\": [" + std::to_string(u) + "]";
        plan += ", \"toolpaths\": []}";
    }
    plan += "]}";
    // The envelope may also be an array, its fields then taken by position: version, kind,
    // program.
    auto got = import_versioned("[1, \"vesk.lo.program\", " + plan + "]");
    ASSERT_TRUE(std::holds_alternative<lo::Program>(got)) << std::get<ArtifactError>(got).message;
    const lo::Program& p = std::get<lo::Program>(got);
    ASSERT_EQ(p.layers.size(), 2000u);
    for (int k = 0; k < 2000; ++k) EXPECT_EQ(p.layers[static_cast<std::size_t>(k)].z_um, 2 * k);
}

TEST(Artifact, LongKindIsQuotedShort) {
    const std::string kind(100000, 'k');
    auto got = import_versioned("{\"schema_version\": 1, \"kind\": \"" + kind + "\", \"program\": 1}");
    ASSERT_TRUE(std::holds_alternative<ArtifactError>(got));
    // The quoted kind is cut to 64 characters, so a huge input cannot produce a huge message.
    EXPECT_EQ(std::get<ArtifactError>(got).message, "expected a vesk.lo.program artifact, found " + kind.substr(0, 64) + "...");
}

}  // namespace
}  // namespace vesk
