/*
 * Checks the layer-by-layer comparison of two cell occupancies, from counting one pair of sets up
 * to the JSON report. Random inputs are compared with a simpler reference: a standard set
 * intersection for the counts, and occupancy built by height before the diff for whole plans.
 * Fixed inputs pin down row order, totals, ratio and report text. Each random test seeds its own
 * generator with a constant, so a failing round can be reproduced, but adding or removing a draw
 * changes every input after it.
 */
#include "vesk/analysis/diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>

namespace vesk {
namespace {

// Returns distinct cells in ascending order, the form std::set_intersection needs. Duplicates are
// dropped, so the result can hold fewer than n cells: span 1 allows only 3 x 3 = 9 different ones,
// however large n is.
CellSet random_set(std::mt19937_64& rng, std::size_t n, int64_t span) {
    std::uniform_int_distribution<int64_t> d(-span, span);
    CellSet v(n);
    for (Cell& c : v) c = {d(rng), d(rng)};
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

TEST(Diff, CountsMatchSetAlgorithms) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 400; ++round) {
        // A small span crowds up to 59 draws into few cells, so the two sets overlap often instead
        // of being almost always disjoint.
        const auto span = static_cast<int64_t>(1 + rng() % 12);
        const CellSet a = random_set(rng, rng() % 60, span);
        // Every seventh round compares a set with itself, where both one-sided counts must be
        // zero.
        const CellSet b = round % 7 == 0 ? a : random_set(rng, rng() % 60, span);
        CellSet inter;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(inter));
        const CellCounts c = count_cells(a, b);
        ASSERT_EQ(c.shared, inter.size());
        ASSERT_EQ(c.only_in_a, a.size() - inter.size());
        ASSERT_EQ(c.only_in_b, b.size() - inter.size());
    }
    // Extreme coordinates compare as signed values.
    const CellSet lo_hi{{INT64_MIN, INT64_MAX}, {0, INT64_MIN}, {INT64_MAX, 0}};
    // Only {0, INT64_MIN} is in both sets. {INT64_MAX, -1} sorts before {INT64_MAX, 0} when
    // signed, but would come after it if y were compared as unsigned.
    const CellSet mid{{0, INT64_MIN}, {INT64_MAX, -1}};
    const CellCounts c = count_cells(lo_hi, mid);
    EXPECT_EQ(c.shared, 1u);
    EXPECT_EQ(c.only_in_a, 2u);
    EXPECT_EQ(c.only_in_b, 1u);
}

TEST(Diff, HeightsAreMergedAscending) {
    // Height 600 has no cells yet still gets a row of zeros, while 400 exists only in b and 200 in
    // both.
    const HeightOccupancy a{{-200, {{0, 0}}}, {200, {{0, 0}, {1, 1}}}, {600, {}}};
    const HeightOccupancy b{{200, {{1, 1}, {2, 2}}}, {400, {{5, 5}}}};
    const DiffReport r = diff(a, b, -3);
    const std::vector<LayerDiff> want{{-200, 1, 0, 0}, {200, 1, 1, 1}, {400, 0, 1, 0}, {600, 0, 0, 0}};
    EXPECT_EQ(r.layers, want);
    // The resolution is carried into the report unchanged, even when negative.
    EXPECT_EQ(r.resolution_um, -3);
    EXPECT_EQ(r.total_only_in_a, 2u);
    EXPECT_EQ(r.total_only_in_b, 2u);
    EXPECT_EQ(r.total_shared, 1u);
    EXPECT_FALSE(r.identical);
    EXPECT_FALSE(r.both_empty);
    // Shared cells over all distinct cells: 1 / (2 + 2 + 1).
    EXPECT_EQ(r.iou, 1.0 / 5.0);
}

// The height-by-height evaluation against the plain one: unions by height, then a walk.
TEST(Diff, PlansMatchComparisonOfUnionsByHeight) {
    std::mt19937_64 rng(5);
    // Coordinates and widths scale with the resolution, so clamped rounds stay small.
    auto random_plan = [&rng](int64_t scale) {
        lo::Program p;
        const std::size_t layers = rng() % 6;
        for (std::size_t l = 0; l < layers; ++l) {
            // Up to five layers draw from heights 0, 200 and 400, so heights repeat and come out
            // of order, which forces the merging of layers at one height.
            lo::Layer layer{static_cast<int64_t>(rng() % 3) * 200, {}};
            for (std::size_t t = rng() % 3; t > 0; --t) {
                lo::Toolpath tp;
                // About one toolpath in four is a travel move.
                tp.kind = rng() % 4 ? SegmentKind::extrude(RegionKind::Infill) : SegmentKind::travel();
                // Zero to three points, so empty and single-point paths occur too. The braces
                // evaluate x before y, which keeps the draw order fixed.
                for (std::size_t k = rng() % 4; k > 0; --k)
                    tp.path.points.push_back({static_cast<int64_t>(rng() % 20) * scale - 10 * scale,
                                              static_cast<int64_t>(rng() % 20) * scale - 10 * scale});
                tp.width_um = static_cast<int64_t>(rng() % 5) * scale;
                layer.toolpaths.push_back(tp);
            }
            p.layers.push_back(layer);
        }
        return p;
    };
    for (int round = 0; round < 200; ++round) {
        const int64_t r = round % 3 == 0 ? 0 : 150;
        // With r = 150, coordinates run from -1000 to 900 and widths reach 400; with r = 0 they
        // run from -10 to 9 and widths reach 4.
        const int64_t scale = r == 0 ? 1 : 100;
        const lo::Program a = random_plan(scale);
        const lo::Program b = round % 5 == 0 ? a : random_plan(scale);
        const DiffReport got = diff(a, b, r);
        const DiffReport want = diff(occupancy_by_height(a, r), occupancy_by_height(b, r), r);
        ASSERT_EQ(got.layers, want.layers);
        ASSERT_EQ(got.iou, want.iou);
        ASSERT_EQ(got.identical, want.identical);
        ASSERT_EQ(got.both_empty, want.both_empty);
        ASSERT_EQ(got.resolution_um, r);
        // The text also carries the three totals, which are not asserted separately above.
        ASSERT_EQ(diff_report_to_json(got), diff_report_to_json(want));
    }
}

TEST(Diff, ReportJson) {
    DiffReport r;
    r.resolution_um = 0;
    EXPECT_EQ(diff_report_to_json(r),
              "{\n"
              "  \"resolution_um\": 0,\n"
              "  \"identical\": true,\n"
              "  \"both_empty\": true,\n"
              "  \"iou\": null,\n"
              "  \"total_only_in_a\": 0,\n"
              "  \"total_only_in_b\": 0,\n"
              "  \"total_shared\": 0,\n"
              "  \"layers\": []\n"
              "}");
    // The extra empty height -5 in b adds a row, sorted first, but leaves the reports identical
    // because no cell differs. The ratio is 1 / 1, printed as 1.0, whereas the empty report above
    // prints null.
    r = diff(HeightOccupancy{{200, {{0, 0}}}}, HeightOccupancy{{200, {{0, 0}}}, {-5, {}}}, 200);
    EXPECT_EQ(diff_report_to_json(r),
              "{\n"
              "  \"resolution_um\": 200,\n"
              "  \"identical\": true,\n"
              "  \"both_empty\": false,\n"
              "  \"iou\": 1.0,\n"
              "  \"total_only_in_a\": 0,\n"
              "  \"total_only_in_b\": 0,\n"
              "  \"total_shared\": 1,\n"
              "  \"layers\": [\n"
              "    {\n"
              "      \"z_um\": -5,\n"
              "      \"only_in_a\": 0,\n"
              "      \"only_in_b\": 0,\n"
              "      \"shared\": 0\n"
              "    },\n"
              "    {\n"
              "      \"z_um\": 200,\n"
              "      \"only_in_a\": 0,\n"
              "      \"only_in_b\": 0,\n"
              "      \"shared\": 1\n"
              "    }\n"
              "  ]\n"
              "}");
}

}  // namespace
}  // namespace vesk
