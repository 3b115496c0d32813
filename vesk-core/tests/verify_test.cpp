/*
 * Checks the verification layer: translation invariance of a plan's occupancy, batch comparison of
 * candidate plans with a reference, the G-code report and the lowering of high-level programs.
 * Small hand-built plans go in and the verdicts are compared with known answers. The batch test
 * also changes the thread limit, which is shared by the whole process.
 */
#include "vesk/analysis/verify.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "vesk/support/pool.hpp"

namespace vesk {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

lo::Toolpath ext(std::vector<Point> pts, int64_t width = 400) {
    lo::Toolpath t;
    t.kind = SegmentKind::extrude(RegionKind::Infill);
    t.path.points = std::move(pts);
    t.width_um = width;
    return t;
}

lo::Program plan(std::vector<std::vector<lo::Toolpath>> layers) {
    lo::Program p;
    // Heights follow from position, 200 for the first layer and 400 for the second, so an empty
    // entry still takes up a height.
    int64_t z = 200;
    for (auto& tps : layers) {
        p.layers.push_back(lo::Layer{z, std::move(tps)});
        z += 200;
    }
    return p;
}

struct TranslationCase {
    const char* name;
    lo::Program plan;
    int64_t resolution;
    bool want;
};

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, Verdict) {
    const auto& c = GetParam();
    EXPECT_EQ(translation_invariant(c.plan, c.resolution), c.want);
    // A caller may pass in an occupancy it already has. It is built here from the same plan and
    // resolution, and the verdict must not depend on which form is used.
    const Occupancy occ = denote(c.plan, c.resolution);
    EXPECT_EQ(translation_invariant(c.plan, c.resolution, &occ), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Translation,
    ::testing::Values(
        TranslationCase{"empty", lo::Program{}, 200, true},
        TranslationCase{"bead", plan({{ext({{0, 0}, {1000, 300}})}, {}}), 200, true},
        TranslationCase{"negative_coordinates", plan({{ext({{-5000, -7}, {-1, -9000}}, 1)}}), 333, true},
        TranslationCase{"resolution_clamped", plan({{ext({{0, 0}, {30, 0}}, 2)}}), -4, true},
        // Shifting saturates at the top of the range (10 µm instead of 600), so the cells
        // cannot move along; a shift of 3c beyond the range saturates as a whole.
        TranslationCase{"saturating_x", plan({{ext({{kMax - 10, 0}}, 0)}}), 200, false},
        TranslationCase{"huge_resolution", plan({{ext({{0, 0}}, 0)}}), kMax, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyBatch, VerdictsInOrderAndEarlyMismatches) {
    const lo::Program ref = plan({{ext({{0, 0}, {2000, 0}})}, {ext({{0, 0}, {0, 2000}})}});
    lo::Program reversed = ref;
    // Swapping the ends changes the direction but not the covered cells, so this plan still counts
    // as equal.
    std::swap(reversed.layers[1].toolpaths[0].path.points[0], reversed.layers[1].toolpaths[0].path.points[1]);
    lo::Program moved = ref;
    // Both ends move by 200, one whole cell at the resolution used below. The first layer still
    // matches, so the difference shows up only in the second.
    moved.layers[1].toolpaths[0].path.points[0].x += 200;
    moved.layers[1].toolpaths[0].path.points[1].x += 200;
    lo::Program fewer = ref;
    fewer.layers.pop_back();
    lo::Program higher = ref;
    // One micrometre is far less than a cell, yet heights are compared exactly and the verdict is
    // false.
    higher.layers[0].z_um += 1;
    const std::vector<lo::Program> batch = {ref, moved, reversed, fewer, higher, ref};
    const std::vector<bool> want = {true, false, true, false, false, true};
    EXPECT_EQ(verify_batch(batch, ref, 200), want);
    EXPECT_TRUE(verify_batch({}, ref, 200).empty());
    // The same verdicts on one thread as on all of them.
    pool::set_max_threads(1);
    EXPECT_EQ(verify_batch(batch, ref, 200), want);
    // The limit outlives this test, so it is reset before others run.
    pool::set_max_threads(0);
}

TEST(VerifyGcode, ReportText) {
    const VerifyGcodeReport r = verify_gcode("", 0);
    EXPECT_FALSE(r.has_geometry);
    // With no geometry there is nothing to violate, so all three verdicts hold.
    EXPECT_TRUE(r.pass_preserves_denotation && r.pass_preserves_deposit && r.translation_invariant);
    const std::string text = verify_gcode_report_to_json(r);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("{\n  \"diagnostics\": {\n    \"lines\": ", 0), 0u);
    EXPECT_NE(text.find("\n  },\n  \"resolution_um\": 0,\n  \"has_geometry\": false,\n"), std::string::npos);
}

TEST(SelfLowering, HighLevelOccupancyKeepsEmptyLayers) {
    hi::Program h;
    h.layers.push_back(hi::Layer{400, {}});
    h.layers.push_back(hi::Layer{200, {hi::Region{RegionKind::Skin, {}, {hi::ExtrudePath{{{{0, 0}, {900, 0}}}, 400}}}}});
    const Occupancy a = denote_hi(h, 0);
    // Layers keep their input order, 400 before 200, and the empty one is not dropped.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].z_um, 400);
    EXPECT_TRUE(a[0].cells.empty());
    // The requested resolution of 0 is raised to 1.
    EXPECT_EQ(a[1].resolution_um, 1);
    EXPECT_FALSE(a[1].cells.empty());
    EXPECT_TRUE(check_self_lowering_sound(h, 0));
    EXPECT_TRUE(demo_self_lowering_sound(20.0, 0.2, 200));
}

}  // namespace
}  // namespace vesk
