/*
 * Round-trips random high-level programs through their JSON text, pins the messages for malformed
 * input, and checks how demo_square turns millimetres into whole micrometres. random_program
 * builds programs from a seeded generator, favouring extreme integers and empty lists.
 * WriteThenReadIsIdentity writes each one, reads it back and writes it again, so both the value
 * and the text must survive.
 */
#include "vesk/ir/hi_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace vesk {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

hi::Program random_program(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return rng() % n; };
    // A quarter of the values lie within 2 of the smallest int64, a quarter within 2 of the
    // largest, and the rest run from -1000 to 1000.
    auto value = [&]() -> int64_t {
        switch (pick(4)) {
            case 0: return kMin + static_cast<int64_t>(pick(3));
            case 1: return kMax - static_cast<int64_t>(pick(3));
            default: return static_cast<int64_t>(pick(2001)) - 1000;
        }
    };
    auto polyline = [&]() {
        Polyline p;
        // Elements of a braced list are evaluated left to right, so x is drawn before y and a seed
        // gives the same program everywhere.
        for (uint64_t k = pick(4); k > 0; --k) p.points.push_back({value(), value()});
        return p;
    };
    hi::Program p;
    for (uint64_t l = pick(4); l > 0; --l) {
        hi::Layer layer{value(), {}};
        for (uint64_t g = pick(3); g > 0; --g) {
            hi::Region r;
            // pick(4) yields 0 to 3, one for each of the four region kinds.
            r.kind = static_cast<RegionKind>(pick(4));
            r.boundary.outer = polyline();
            for (uint64_t h = pick(3); h > 0; --h) r.boundary.holes.push_back(polyline());
            for (uint64_t f = pick(3); f > 0; --f) r.fills.push_back({polyline(), value()});
            layer.regions.push_back(std::move(r));
        }
        p.layers.push_back(std::move(layer));
    }
    return p;
}

TEST(HiJson, WriteThenReadIsIdentity) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 500; ++round) {
        const hi::Program p = random_program(rng);
        const std::string text = hi_program_to_json(p);
        Result<hi::Program> back = hi_program_from_json(text);
        // Must be fatal: the following lines take the value out of the result.
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        ASSERT_EQ(back.value(), p) << text;
        ASSERT_EQ(hi_program_to_json(back.value()), text);
    }
    EXPECT_EQ(hi_program_to_json(hi::Program{}), "{\n  \"layers\": []\n}");
}

TEST(HiJson, ErrorsComeWithPositionAndPath) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"{\"layers\": [{\"z_um\": 1,\n  \"regions\": [{\"kind\": \"Skin\"}]}]}",
         "missing field `boundary` at line 2 column 30 (layers[0].regions[0])"},
        {"{\"layers\": [{\"z_um\": 1, \"regions\": [[\"Infill\", [[[]], []], [[[[[1]]], 2]]]]}]}",
         "invalid length 1, expected struct Point with 2 elements at line 1 column 66 "
         "(layers[0].regions[0][2][0][0][0][0])"},
        {"{\"layers\": [{\"z_um\": 0, \"toolpaths\": []}]}",
         "missing field `regions` at line 1 column 40 (layers[0]); the layer has `toolpaths` instead: a "
         "low-level plan was given where a high-level program is expected"},
        {"{\"layers\": [{\"toolpaths\": []}]}", "missing field `z_um` at line 1 column 29 (layers[0])"},
    };
    // Each message is compared whole, so the wording, the position and the path to the offending
    // element are all fixed.
    for (const Case& c : cases) {
        Result<hi::Program> r = hi_program_from_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(HiJson, DemoSquareTruncates) {
    struct Case {
        double mm;
        int64_t um;
    };
    // The value is scaled by 1000 and cut toward zero, so -0.0009 mm becomes -0.9 and then 0. NaN
    // gives 0, and products beyond int64 stop at its limits. Just below 2^63 doubles are 1024
    // apart, which is why the last row ends in 3760 and not 4000.
    const Case cases[] = {
        {1.005, 1004},  // 1.005 * 1000 is 1004.9999999999999
        {0.0255, 25},
        {-1.5, -1500},
        {-0.0009, 0},
        {0.0, 0},
        {std::nan(""), 0},
        {HUGE_VAL, kMax},
        {-HUGE_VAL, kMin},
        {9.3e15, kMax},
        {-9223372036854775.808, kMin},  // exactly -2^63 after scaling
        {9223372036854774.0, 9223372036854773760},  // the product, just below 2^63
    };
    for (const Case& c : cases) EXPECT_EQ(demo_mm_to_um(c.mm), c.um) << c.mm;

    // The side comes first and the height second: 0.0255 mm is cut to 25 and 1.005 mm to 1004.
    // Outline and fill are the same closed square, with the first point repeated at the end.
    const hi::Program p = demo_square(0.0255, 1.005);
    ASSERT_EQ(p.layers.size(), 1u);
    EXPECT_EQ(p.layers[0].z_um, 1004);
    ASSERT_EQ(p.layers[0].regions.size(), 1u);
    const hi::Region& r = p.layers[0].regions[0];
    const Polyline q{{{0, 0}, {25, 0}, {25, 25}, {0, 25}, {0, 0}}};
    EXPECT_EQ(r.kind, RegionKind::Perimeter);
    EXPECT_EQ(r.boundary.outer, q);
    EXPECT_TRUE(r.boundary.holes.empty());
    ASSERT_EQ(r.fills.size(), 1u);
    EXPECT_EQ(r.fills[0].path, q);
    EXPECT_EQ(r.fills[0].width_um, 400);
}

}  // namespace
}  // namespace vesk
