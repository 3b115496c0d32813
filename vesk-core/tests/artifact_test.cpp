#include "vesk/ir/artifact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "vesk/ir/lo_json.hpp"

namespace vesk {
namespace {

struct StringSink {
    std::string bytes;
    void byte(uint8_t b) { bytes.push_back(static_cast<char>(b)); }
    void u64_be(uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) byte(static_cast<uint8_t>(v >> s));
    }
};

lo::Program with_flow(std::optional<double> flow) {
    lo::Program p;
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
    EXPECT_EQ(nan.bytes, inf.bytes);
    // layers, 0x01, z, toolpaths, 0x02, 0x10, role 4, width, 0xf2, points, x, y
    ASSERT_EQ(nan.bytes.size(), 8u + 1 + 8 + 8 + 1 + 1 + 1 + 8 + 1 + 8 + 16);
    EXPECT_EQ(static_cast<uint8_t>(nan.bytes[27]), 4);
    EXPECT_EQ(static_cast<uint8_t>(nan.bytes[36]), 0xf2);
}

TEST(Artifact, QuantisedFlowRoundsHalfAwayAndSaturates) {
    EXPECT_EQ(quantised_flow(0.000025), 3);  // 2.5000000000000004
    EXPECT_EQ(quantised_flow(-0.125), -12500);
    EXPECT_EQ(quantised_flow(0.000015), 2);
    EXPECT_EQ(quantised_flow(-0.000015), -2);
    EXPECT_EQ(quantised_flow(9.3e13), INT64_MAX);  // 9.3e18 >= 2^63
    EXPECT_EQ(quantised_flow(-9.2233720368547758e13), INT64_MIN);
    EXPECT_EQ(quantised_flow(-1e300), INT64_MIN);
}

TEST(Artifact, NonFiniteFlowExportsAsNullAndReadsBackAbsent) {
    const lo::Program p = with_flow(std::numeric_limits<double>::infinity());
    const std::string art = export_versioned(p);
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

}  // namespace
}  // namespace vesk
