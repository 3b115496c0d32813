#include <gtest/gtest.h>

#include <random>

#include "vesk/kinematics.hpp"

namespace {

using namespace vesk;

lo::Program random_plan(std::mt19937_64& rng) {
    std::uniform_int_distribution<int64_t> coord(-20000, 20000), count(0, 30);
    lo::Program p;
    for (int l = 0; l < 6; ++l) {
        lo::Layer layer;
        layer.z_um = 200 * l;
        for (int t = count(rng) % 8; t > 0; --t) {
            lo::Toolpath tp;
            tp.kind = rng() % 3 == 0 ? SegmentKind::travel() : SegmentKind::extrude(RegionKind::Infill);
            for (int k = static_cast<int>(count(rng)); k > 0; --k) {
                Point q{coord(rng), coord(rng)};
                if (rng() % 5 == 0 && !tp.path.points.empty()) q = tp.path.points.back();  // repeated point
                tp.path.points.push_back(q);
            }
            layer.toolpaths.push_back(std::move(tp));
        }
        p.layers.push_back(std::move(layer));
    }
    return p;
}

TEST(Kinematics, TotalOnlyPathEqualsTheReport) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50; ++i) {
        const lo::Program p = random_plan(rng);
        MachineProfile m;
        m.acceleration_mm_s2 = i % 5 == 0 ? 0.0 : 300.0 + 100.0 * i;
        const PrintTimeReport r = print_time(p, m);
        EXPECT_EQ(print_time_total_s(p, m), r.total_s);
        EXPECT_EQ(r.total_s, r.travel_move_s + r.print_move_s);
    }
}

TEST(Kinematics, ScratchLeftFromALongerToolpathChangesNothing) {
    std::mt19937_64 rng(11);
    const lo::Program p = random_plan(rng);
    const MachineProfile m;
    PlannerScratch big;
    big.length_mm.assign(10000, 1e9);
    big.speed_mm_s.assign(10001, 1e9);
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths) {
            PlannerScratch fresh;
            EXPECT_EQ(toolpath_time_s(tp, m, big), toolpath_time_s(tp, m, fresh));
        }
}

TEST(Kinematics, ProfileRoundTrip) {
    MachineProfile m;
    m.max_print_speed_mm_s = 12.5;
    m.junction_deviation_mm = 1e-7;
    m.bed_min_um = {-5, -7};
    m.max_z_um = -1;
    auto back = machine_profile_from_json(machine_profile_to_json(m));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, m);
    auto bad = resolve_profile(std::string_view("{"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message.rfind(kProfilePrefix, 0), 0u);
    auto none = resolve_profile(std::nullopt);
    EXPECT_EQ(none.value(), default_profile());
}

}  // namespace
