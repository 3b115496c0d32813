/*
 * Checks the print-time estimate against independent computations. Random plans from seeded
 * generators go through toolpath_time_s and are compared bit for bit with literal_time, which
 * spells out the same motion model in plain loops. Further tests hold the total-only path to the
 * full report, show that a reused PlannerScratch does not leak into results, and send a machine
 * profile through JSON and back. The fixed seeds make a failing plan come back on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "vesk/analysis/kinematics.hpp"

namespace {

using namespace vesk;

// Six layers of 0 to 7 toolpaths with 0 to 30 points each, so empty and one-point paths occur as
// well. Coordinates stay within 20 mm of the origin.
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

// The model written out step by step, with nothing fused or skipped.
double literal_time(const lo::Toolpath& tp, const MachineProfile& m) {
    // The result is compared by its bits, so the order of operations matters here: an
    // algebraically equal rewrite may round differently and fail the test.
    const double vmax = tp.kind.is_travel() ? m.max_travel_speed_mm_s : m.max_print_speed_mm_s;
    const auto& p = tp.path.points;
    if (vmax <= 0 || p.size() < 2) return 0.0;
    const std::size_t n = p.size() - 1;
    // v holds the speed at each point, one more than there are segments. v[0] and v[n] stay 0, so
    // a toolpath starts and ends at rest.
    std::vector<double> dx(n), dy(n), L(n), v(n + 1, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
        dx[k] = static_cast<double>(p[k + 1].x - p[k].x) / 1000.0;
        dy[k] = static_cast<double>(p[k + 1].y - p[k].y) / 1000.0;
        L[k] = std::sqrt(dx[k] * dx[k] + dy[k] * dy[k]);
    }
    const double a = m.acceleration_mm_s2;
    for (std::size_t k = 1; k < n; ++k) {
        const double u2 = dx[k - 1] * dx[k - 1] + dy[k - 1] * dy[k - 1];
        const double w2 = dx[k] * dx[k] + dy[k] * dy[k];
        // A zero-length neighbour has no direction, and the cosine below would divide by zero, so
        // the machine stops at this point.
        if (u2 == 0 || w2 == 0) {
            v[k] = 0;
            continue;
        }
        double c = (dx[k - 1] * dx[k] + dy[k - 1] * dy[k]) / (std::sqrt(w2) * std::sqrt(u2));
        c = std::min(std::max(c, -1.0), 1.0);
        // c is 1 for straight on and -1 for a full reversal, which maps s to 1 and 0. A right
        // angle has c = 0 and s of about 0.707.
        const double s = std::sqrt(std::max((c + 1) * 0.5, 0.0));
        // Nearly straight corners take full speed here, before 1 - s gets small enough to spoil
        // the division.
        if (s >= 0.999999999) {
            v[k] = vmax;
        } else {
            const double vj = std::sqrt(std::max(m.junction_deviation_mm, 0.0) * s / (1 - s) * a);
            v[k] = std::isnan(vj) ? vmax : std::min(vmax, vj);
        }
    }
    // The backward pass caps each speed so that the next one can be reached by braking; the
    // forward pass then caps it by what the previous one allows. With 1 mm at 1000 mm/s2 before a
    // stop, the cap is sqrt(2000), about 44.7 mm/s.
    for (std::size_t k = n; k-- > 0;) v[k] = std::min(v[k], std::sqrt(L[k] * (a * 2) + v[k + 1] * v[k + 1]));
    for (std::size_t k = 1; k <= n; ++k) v[k] = std::min(v[k], std::sqrt(L[k - 1] * (a * 2) + v[k - 1] * v[k - 1]));
    double t = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!(L[k] > 0)) continue;
        if (a <= 0) {
            t += L[k] / std::max(vmax, 1e-9);
            continue;
        }
        const double vs = v[k], ve = v[k + 1], vc = std::max({vmax, vs, ve});
        // Distances spent speeding up and slowing down. From rest to rest at 100 mm/s and 1000
        // mm/s2 each is 5 mm, so a 20 mm segment takes 0.1 s up, 0.1 s cruising and 0.1 s down.
        const double da = (vc * vc - vs * vs) / (a * 2), dd = (vc * vc - ve * ve) / (a * 2);
        if (L[k] >= da + dd)
            t += (vc - vs) / a + (L[k] - da - dd) / std::max(vc, 1e-9) + (vc - ve) / a;
        else {
            // Too short to reach vc: vp is the peak where both ramps meet. In the same setting a 4
            // mm segment peaks at sqrt(4000), about 63.2 mm/s.
            const double vp = std::sqrt(std::max(0.5 * (ve * ve + (L[k] * (a * 2) + vs * vs)), 0.0));
            t += std::max(vp - ve, 0.0) / a + std::max(vp - vs, 0.0) / a;
        }
    }
    return t;
}

TEST(Kinematics, PlannerMatchesTheStepByStepModelBitForBit) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Shared by all 400 plans, so state carried over from one toolpath to the next would show as a
    // mismatch.
    PlannerScratch scratch;
    for (int i = 0; i < 400; ++i) {
        const lo::Program p = random_plan(rng);
        MachineProfile m;
        // Ordinary machines, and the corners of the range: tiny deviations make tiny corner
        // speeds, huge accelerations make every segment a trapezoid.
        m.max_print_speed_mm_s = i % 7 == 0 ? 1e-3 : 1.0 + 400.0 * unit(rng);
        m.max_travel_speed_mm_s = 1.0 + 600.0 * unit(rng);
        m.acceleration_mm_s2 = i % 11 == 0 ? 1e9 : 10.0 + 20000.0 * unit(rng);
        m.junction_deviation_mm = i % 5 == 0 ? 1e-300 : i % 3 == 0 ? 0.0 : unit(rng);
        for (const auto& layer : p.layers)
            for (const auto& tp : layer.toolpaths) {
                const double want = literal_time(tp, m), got = toolpath_time_s(tp, m, scratch);
                // Comparing bytes also tells 0.0 from -0.0, which == would accept as equal.
                ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << want << " vs " << got << " at " << i;
            }
    }
}

TEST(Kinematics, TotalOnlyPathEqualsTheReport) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50; ++i) {
        const lo::Program p = random_plan(rng);
        MachineProfile m;
        // Every fifth run has no acceleration at all, which takes the constant-speed branch of the
        // model.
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
    // Far longer than the 29 segments a random toolpath can have, and filled with large values
    // that would distort the time if read.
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
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(bad.error().message.rfind(kProfilePrefix, 0), 0u);
    auto none = resolve_profile(std::nullopt);
    EXPECT_EQ(none.value(), default_profile());
}

}  // namespace
