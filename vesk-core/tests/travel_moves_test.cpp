/*
 * Checks a TravelMoves record against slow recomputation on small random plans. Each step makes
 * the same edit twice, once on the plan through apply_action and once on the record through apply,
 * and the two must stay in step for the comparisons to hold. The idle helper measures a plan from
 * scratch, so it serves as the reference for the record's running total and for the gain of every
 * edit it lists.
 */
#include "vesk/passes/travel_moves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <variant>
#include <vector>

#include "vesk/passes/actions.hpp"

namespace vesk {
namespace {

lo::Toolpath path(std::vector<Point> pts, bool travel = false) {
    lo::Toolpath t;
    t.kind = travel ? SegmentKind::travel() : SegmentKind::extrude(RegionKind::Perimeter);
    t.path.points = std::move(pts);
    t.width_um = travel ? 0 : 400;
    return t;
}

// Travel lengths plus the hops between consecutive non-empty toolpaths of each layer.
double idle(const lo::Program& p) {
    double total = 0;
    for (const auto& L : p.layers) {
        const Point* prev = nullptr;
        for (const auto& t : L.toolpaths) {
            // A travel counts for its own length and also takes part in the hops. Extrusions
            // ending at (100,0) and starting at (400,0) cost a hop of 300; with a travel joining
            // those points both hops are 0 and the travel adds the same 300.
            if (t.kind.is_travel()) total += lo::polyline_length_um(t.path) + 0.0;
            // An empty toolpath leaves prev alone, so the hop is measured across it to the next
            // one that has points.
            if (t.path.points.empty()) continue;
            if (prev) total += std::hypot(double(t.path.points.front().x - prev->x), double(t.path.points.front().y - prev->y));
            prev = &t.path.points.back();
        }
    }
    return total;
}

// A plan of a few layers with open paths, rings of varied sizes, empty toolpaths and travels.
lo::Program random_plan(std::mt19937& rng) {
    std::uniform_int_distribution<int> coord(0, 50), count(0, 6), kind(0, 5), ring(3, 7);
    lo::Program p;
    const int layers = 1 + count(rng) % 3;
    for (int l = 0; l < layers; ++l) {
        lo::Layer L;
        L.z_um = 200 * (l + 1);
        const int n = count(rng);
        for (int k = 0; k < n; ++k) {
            // Of six equally likely values, 0 gives an empty toolpath, 1 and 2 a ring, 3 and 4 an
            // open extrusion and 5 a travel.
            const int what = kind(rng);
            if (what == 0) {
                L.toolpaths.push_back(path({}));
            } else if (what <= 2) {
                const int m = ring(rng);
                std::vector<Point> pts;
                // Only m - 1 points are drawn, because the first is repeated to close the ring: m
                // = 3 gives two drawn points and the closing one.
                for (int j = 0; j + 1 < m; ++j) pts.push_back({coord(rng) * 100, coord(rng) * 100});
                pts.push_back(pts.front());
                L.toolpaths.push_back(path(pts));
            } else {
                L.toolpaths.push_back(path({{coord(rng) * 100, coord(rng) * 100}, {coord(rng) * 100, coord(rng) * 100}},
                                           what == 5));
            }
        }
        p.layers.push_back(std::move(L));
    }
    return p;
}

TEST(TravelMoves, ListIsTheEnumerationRestrictedToTheOrderEdits) {
    std::mt19937 rng(1);
    for (int trial = 0; trial < 50; ++trial) {
        const lo::Program p = random_plan(rng);
        const TravelMoves rec(p);
        std::vector<Action> want;
        for (const Action& a : legal_actions(p))
            if (std::holds_alternative<ReversePath>(a) || std::holds_alternative<SwapToolpaths>(a) ||
                std::holds_alternative<RelocateSeam>(a))
                want.push_back(a);
        // The counts must agree before the loop, which indexes want by the record's own count.
        ASSERT_EQ(rec.count(), want.size());
        for (uint64_t i = 0; i < rec.count(); ++i) EXPECT_EQ(rec.action(i), want[i]) << i;
    }
}

TEST(TravelMoves, GainsBestAndIdleFollowRandomEdits) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        lo::Program p = random_plan(rng);
        TravelMoves rec(p);
        // Without edits there is no index to draw: the upper bound count() - 1 below would wrap
        // around.
        if (rec.count() == 0) continue;
        const TravelMoves pristine = rec;
        const lo::Program original = p;
        std::vector<std::size_t> touched;
        for (int step = 0; step < 40; ++step) {
            const uint64_t i = std::uniform_int_distribution<uint64_t>(0, rec.count() - 1)(rng);
            // Measured before the plan changes. A positive delta means less idle distance: going
            // from 700 to 400 is a gain of 300.
            const double before = idle(p);
            ASSERT_TRUE(apply_action(p, rec.action(i)));
            touched.push_back(rec.move(i).layer);
            const double delta = rec.apply(i);
            EXPECT_NEAR(delta, before - idle(p), 1e-6);
            EXPECT_NEAR(rec.idle_um(), idle(p), 1e-6);
            // Every kept gain is the edit tried on a copy.
            uint64_t improving = 0;
            for (uint64_t j = 0; j < rec.count(); ++j) {
                lo::Program q = p;
                ASSERT_TRUE(apply_action(q, rec.action(j)));
                const double g = idle(p) - idle(q);
                ASSERT_NEAR(rec.gain_um(j), g, 1e-6) << "trial " << trial << " step " << step << " edit " << j;
                improving += rec.improving()[j];
            }
            EXPECT_EQ(improving, rec.improving_count());
            // The record's best list matches a fresh record's.
            TravelMoves fresh(p);
            // The lists are compared by gain and not by index, so edits of equal gain may be
            // ranked differently in the two records.
            std::vector<uint64_t> a, b;
            rec.best(5, a);
            fresh.best(5, b);
            EXPECT_EQ(a.size(), b.size());
            for (std::size_t k = 0; k < std::min(a.size(), b.size()); ++k)
                EXPECT_NEAR(rec.gain_um(a[k]), fresh.gain_um(b[k]), 1e-6);
        }
        // Sorting comes first because unique drops only adjacent repeats: layers 2, 0, 2 become 0,
        // 2.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        rec.restore_layers(pristine, touched);
        // Equality is exact here, unlike the tolerance above, so rounding left by the incremental
        // updates would fail the test.
        EXPECT_EQ(rec.gains(), pristine.gains());
        EXPECT_EQ(rec.improving_count(), pristine.improving_count());
        EXPECT_EQ(rec.idle_um(), pristine.idle_um());
    }
}

TEST(TravelMoves, EmptyPlanAndLayers) {
    lo::Program p;
    p.layers.resize(2);
    TravelMoves rec(p);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(rec.idle_um(), 0.0);
    std::vector<uint64_t> best;
    rec.best(4, best);
    EXPECT_TRUE(best.empty());
    EXPECT_THROW(rec.move(0), std::out_of_range);
}

}  // namespace
}  // namespace vesk
