/*
 * Checks travel_order, which drops a layer's travels, visits its extrusions by nearest end and
 * writes new travels across the gaps. A table of single layers pins down the exact output for
 * ties, reversal, empty paths and extreme coordinates. Further tests cover the layer list, the
 * starting position and the demo figures. The last test runs random plans, where the expected
 * order is not spelled out; it checks instead that the material is unchanged and that the travels
 * join up.
 */
#include "vesk/passes/travel_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vesk/analysis/verify.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/ir/lo_json.hpp"

namespace vesk {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An absent flow and a flow that was set are different inputs, so the default is nullopt and not
// zero.
lo::Toolpath ext(std::vector<Point> pts, int64_t width = 400, std::optional<double> flow = std::nullopt,
                 RegionKind role = RegionKind::Perimeter) {
    lo::Toolpath t;
    t.kind = SegmentKind::extrude(role);
    t.path.points = std::move(pts);
    t.width_um = width;
    t.flow_e = flow;
    return t;
}

// The default width of 0 is the one the pass gives the travels it writes, so expected layers can
// use this helper as it is.
lo::Toolpath hop(Point a, Point b, int64_t width = 0) {
    lo::Toolpath t;
    t.kind = SegmentKind::travel();
    t.path.points = {a, b};
    t.width_um = width;
    return t;
}

lo::Program one_layer(std::vector<lo::Toolpath> tps, int64_t z = 200) {
    lo::Program p;
    p.layers.push_back(lo::Layer{z, std::move(tps)});
    return p;
}

// One input layer and the exact toolpaths expected from it, with the new travels included. The
// name becomes the test's name, so it must be unique and made of letters, digits and underscores.
struct Case {
    const char* name;
    std::vector<lo::Toolpath> in;
    bool allow_reverse;
    Point start;
    std::vector<lo::Toolpath> want;
};

class TravelOrderCase : public ::testing::TestWithParam<Case> {};

TEST_P(TravelOrderCase, Layer) {
    const Case& c = GetParam();
    const lo::Program out = travel_order(one_layer(c.in), TravelOrderOptions{c.start, c.allow_reverse});
    ASSERT_EQ(out.layers.size(), 1u);
    EXPECT_EQ(out.layers[0].z_um, 200);
    // Both sides go through JSON, so a mismatch prints as readable text.
    EXPECT_EQ(lo_program_to_json(out), lo_program_to_json(one_layer(c.want)));
}

const Point O{0, 0};

// Each expected list can be traced by hand from the start point. In nearer_last_point_wins the
// ends lie 50, 60, 90 and 1 from the origin, so the second path is entered at (1,0) and reversed.
// The walk is then at (90,0), where (60,0) is 30 away and (50,0) is 40 away, so the other path is
// reversed too. No travel is written where the next path starts at the current point, as in
// single_points between the two paths at (40,0).
INSTANTIATE_TEST_SUITE_P(
    Cases, TravelOrderCase,
    ::testing::Values(
        Case{"empty_layer", {}, true, O, {}},
        Case{"travels_only", {hop({0, 0}, {5, 5}), hop({5, 5}, {9, 9})}, true, O, {}},
        Case{"second_reversed",
             {ext({{0, 0}, {10, 0}}), ext({{30, 0}, {20, 0}})},
             true, O,
             {ext({{0, 0}, {10, 0}}), hop({10, 0}, {20, 0}), ext({{20, 0}, {30, 0}})}},
        Case{"second_kept_without_reversal",
             {ext({{0, 0}, {10, 0}}), ext({{30, 0}, {20, 0}})},
             false, O,
             {ext({{0, 0}, {10, 0}}), hop({10, 0}, {30, 0}), ext({{30, 0}, {20, 0}})}},
        // (0,5) and (0,-5) are equally far from the start: the earlier one wins.
        Case{"tie_goes_to_earlier",
             {ext({{100, 100}, {200, 100}}), ext({{0, 5}, {0, 50}}), ext({{0, -5}, {0, -50}})},
             true, O,
             {ext({{0, 5}, {0, 50}}), hop({0, 50}, {0, -5}), ext({{0, -5}, {0, -50}}),
              hop({0, -50}, {100, 100}), ext({{100, 100}, {200, 100}})}},
        // Both ends at distance 10 from the start: entered forward.
        Case{"equal_ends_taken_forward",
             {ext({{10, 0}, {5, 50}, {-10, 0}})},
             true, O,
             {ext({{10, 0}, {5, 50}, {-10, 0}})}},
        // A nearer last point of a later toolpath beats an earlier first point.
        Case{"nearer_last_point_wins",
             {ext({{50, 0}, {60, 0}}), ext({{90, 0}, {1, 0}})},
             true, O,
             {ext({{1, 0}, {90, 0}}), hop({90, 0}, {60, 0}), ext({{60, 0}, {50, 0}})}},
        Case{"empty_extrusions_last_without_travel",
             {ext({}), ext({{0, 0}, {10, 0}}), ext({}, 300), ext({{500, 0}, {600, 0}})},
             true, O,
             {ext({{0, 0}, {10, 0}}), hop({10, 0}, {500, 0}), ext({{500, 0}, {600, 0}}), ext({}),
              ext({}, 300)}},
        Case{"only_empty_extrusions", {hop({0, 0}, {1, 1}), ext({}, 1), ext({}, 2)}, true, O,
             {ext({}, 1), ext({}, 2)}},
        Case{"chained_input_loses_its_travels",
             {ext({{0, 0}, {10, 0}}), hop({10, 0}, {99, 99}), hop({99, 99}, {10, 0}), ext({{10, 0}, {10, 10}}),
              ext({{10, 10}, {0, 10}})},
             true, O,
             {ext({{0, 0}, {10, 0}}), ext({{10, 0}, {10, 10}}), ext({{10, 10}, {0, 10}})}},
        Case{"width_flow_and_role_survive_reversal",
             {ext({{0, 0}, {10, 0}}, 450, 0.25, RegionKind::Skin),
              ext({{30, 0}, {20, 0}}, 380, 1.5, RegionKind::Support)},
             true, O,
             {ext({{0, 0}, {10, 0}}, 450, 0.25, RegionKind::Skin), hop({10, 0}, {20, 0}),
              ext({{20, 0}, {30, 0}}, 380, 1.5, RegionKind::Support)}},
        // A one-point extrusion is both its ends; the walk goes on from that point.
        Case{"single_points",
             {ext({{100, 0}}), ext({{40, 0}}), ext({{40, 0}})},
             true, O,
             {ext({{40, 0}}), ext({{40, 0}}), hop({40, 0}, {100, 0}), ext({{100, 0}})}},
        Case{"start_position_chooses_first",
             {ext({{0, 0}, {10, 0}}), ext({{1000, 0}, {1010, 0}})},
             true, Point{1200, 0},
             {ext({{1010, 0}, {1000, 0}}), hop({1000, 0}, {10, 0}), ext({{10, 0}, {0, 0}})}},
        // Coordinates at the 64-bit limits still give finite squared distances.
        Case{"extreme_coordinates",
             {ext({{kMax, kMax}, {kMax, 0}}), ext({{kMin, kMin}, {kMin, 0}})},
             true, O,
             {ext({{kMax, 0}, {kMax, kMax}}), hop({kMax, kMax}, {kMin, 0}), ext({{kMin, 0}, {kMin, kMin}})}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TravelOrder, PlanShape) {
    EXPECT_TRUE(travel_order(lo::Program{}, {}).layers.empty());
    lo::Program p;
    p.layers.push_back(lo::Layer{600, {ext({{0, 0}, {10, 0}})}});
    // The heights 600, 200, 200 show that layers are neither sorted nor merged. This layer holds
    // nothing but a travel, so it comes out empty but keeps its place.
    p.layers.push_back(lo::Layer{200, {hop({0, 0}, {1, 1})}});
    p.layers.push_back(lo::Layer{200, {}});
    const lo::Program out = travel_order(p, {});
    ASSERT_EQ(out.layers.size(), 3u);
    EXPECT_EQ(out.layers[0].z_um, 600);
    EXPECT_EQ(out.layers[1].z_um, 200);
    EXPECT_TRUE(out.layers[1].toolpaths.empty());
    EXPECT_TRUE(out.layers[2].toolpaths.empty());
}

// The walk restarts from `start` on every layer instead of the previous layer's end.
TEST(TravelOrder, PositionResetsPerLayer) {
    lo::Program p;
    // Seen from the origin the last point is nearest, so both layers come out reversed. If the
    // position carried over, the walk would enter the second layer at (1000,0) and leave its path
    // forward.
    const std::vector<lo::Toolpath> layer = {ext({{1000, 0}, {0, 0}})};
    p.layers.push_back(lo::Layer{200, layer});
    p.layers.push_back(lo::Layer{400, layer});
    const lo::Program out = travel_order(p, {});
    for (const auto& l : out.layers) EXPECT_EQ(l.toolpaths, (std::vector<lo::Toolpath>{ext({{0, 0}, {1000, 0}})}));
}

TEST(TravelOrder, Demo) {
    const TravelOrderDemo d = demo_travel_order(200);
    EXPECT_TRUE(d.sound);
    // The lengths are compared exactly, so even a change in how they are summed or rounded can
    // fail here.
    EXPECT_EQ(d.travel_before_mm, 20.0);
    EXPECT_EQ(d.travel_after_mm, 7.6);
}

// Random plans: the pass keeps every extrusion (at most reversed), the occupancy and the
// deposit, and every travel it writes joins two consecutive extrusions.
TEST(TravelOrder, RandomPlansKeepMaterial) {
    std::mt19937_64 rng(7);
    // The cast must come before the subtraction: the remainder is unsigned, so 5 - 2000 would wrap
    // instead of giving -1995. Values run from -2000 to 2000.
    auto coord = [&] { return static_cast<int64_t>(rng() % 4001) - 2000; };
    for (int round = 0; round < 300; ++round) {
        lo::Program p;
        const int layers = static_cast<int>(rng() % 4);
        for (int l = 0; l < layers; ++l) {
            // Heights are 0, 200 or 400 in no order, so layers can repeat a height or go down.
            lo::Layer layer{static_cast<int64_t>(rng() % 3) * 200, {}};
            const int n = static_cast<int>(rng() % 9);
            for (int k = 0; k < n; ++k) {
                // Zero to three points, so empty and one-point extrusions turn up regularly.
                std::vector<Point> pts(rng() % 4);
                for (auto& pt : pts) pt = {coord(), coord()};
                if (rng() % 4 == 0) {
                    // Input travels are 100 wide while written ones must have width 0, so a travel
                    // copied through from the input is caught below.
                    layer.toolpaths.push_back(hop({coord(), coord()}, {coord(), coord()}, 100));
                } else {
                    layer.toolpaths.push_back(ext(pts, static_cast<int64_t>(rng() % 800), std::nullopt,
                                                  static_cast<RegionKind>(rng() % 4)));
                }
            }
            p.layers.push_back(std::move(layer));
        }
        const bool reverse = rng() % 2;
        const lo::Program out = travel_order(p, TravelOrderOptions{{coord(), coord()}, reverse});
        // Occupancy and deposit are compared over the whole plan; the loop below then looks at
        // each layer's toolpaths.
        ASSERT_EQ(denote(p, 200), denote(out, 200));
        ASSERT_EQ(denote_deposit(p, 100), denote_deposit(out, 100));
        ASSERT_EQ(out.layers.size(), p.layers.size());
        for (std::size_t l = 0; l < p.layers.size(); ++l) {
            std::vector<lo::Toolpath> before, after;
            for (const auto& tp : p.layers[l].toolpaths)
                if (tp.kind.is_extrude()) before.push_back(tp);
            const auto& tps = out.layers[l].toolpaths;
            for (std::size_t k = 0; k < tps.size(); ++k) {
                if (tps[k].kind.is_extrude()) {
                    after.push_back(tps[k]);
                    continue;
                }
                ASSERT_EQ(tps[k].path.points.size(), 2u);
                ASSERT_EQ(tps[k].width_um, 0);
                ASSERT_FALSE(tps[k].flow_e.has_value());
                // This must precede the neighbour checks, since k - 1 would wrap at k = 0 and k +
                // 1 would run past the end. It also rules out a travel at either end of a layer.
                ASSERT_TRUE(k > 0 && k + 1 < tps.size());
                ASSERT_EQ(tps[k].path.points[0], tps[k - 1].path.points.back());
                ASSERT_EQ(tps[k].path.points[1], tps[k + 1].path.points.front());
                // A travel between equal points would be a move of no length, which the pass must
                // leave out.
                ASSERT_NE(tps[k].path.points[0], tps[k].path.points[1]);
            }
            // With equal counts, giving each output its own input below proves that nothing was
            // lost, added or duplicated.
            ASSERT_EQ(before.size(), after.size());
            // Match each output extrusion to an unused input one, forward or reversed.
            std::vector<bool> used(before.size());
            for (const auto& a : after) {
                lo::Toolpath flipped = a;
                std::reverse(flipped.path.points.begin(), flipped.path.points.end());
                // With reversal off, flipped goes back to a plain copy, so a reversed extrusion
                // finds no match and fails.
                if (!reverse) flipped = a;
                // Taking the first unused match is enough. Equality up to reversal is an
                // equivalence, so inputs that match the same output are interchangeable and an
                // early choice cannot block a later one.
                bool found = false;
                for (std::size_t k = 0; k < before.size() && !found; ++k)
                    if (!used[k] && (before[k] == a || before[k] == flipped)) used[k] = found = true;
                ASSERT_TRUE(found);
            }
        }
    }
}

}  // namespace
}  // namespace vesk
