#include "vesk/passes/apply_marked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <variant>
#include <vector>

#include "vesk/denote/cache.hpp"
#include "tests/support/toolpaths.hpp"
#include "vesk/denote/denote.hpp"

namespace vesk {
namespace {

using test_support::extrude;
using test_support::travel;

// Every kind of edit has something to act on: closed rings (seams), collinear runs
// (merges), diagonal and off-grid segments (splits whose new point moves cells), travels.
lo::Program small_plan() {
    lo::Program p;
    p.layers.push_back({200,
                        {extrude({{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}, {0, 0}}, 400),
                         travel({{0, 0}, {5000, 5000}}),
                         extrude({{5000, 5000}, {6000, 5000}, {7000, 5000}, {9000, 5000}}, 450)}});
    p.layers.push_back({400,
                        {extrude({{0, 0}, {2500, 1700}, {4100, 333}}, 380),
                         extrude({{100, 100}, {1100, 1100}, {2100, 2100}, {2600, 2600}}, 420),
                         travel({{2600, 2600}, {0, 0}, {1000, 0}})}});
    p.layers.push_back({600,
                        {extrude({{-500, -500}, {1500, -500}, {1500, 700}, {-500, 700}, {-500, -500}}, 400),
                         extrude({{2000, 0}, {2000, 900}, {2000, 1800}, {2137, 2911}}, 390)}});
    return p;
}

bool keeps_cells_always(const Action& a) {
    return std::holds_alternative<ReversePath>(a) || std::holds_alternative<SwapToolpaths>(a) ||
           std::holds_alternative<PermuteToolpaths>(a) || std::holds_alternative<RelocateSeam>(a);
}

// The cache must end up as a fresh denotation of the edited plan, whatever each edit chose to
// keep: a layer wrongly kept clean would show its old cells here.
TEST(ApplyAndMark, RandomEditsMatchFreshDenotation) {
    for (int64_t r : {int64_t{100}, int64_t{200}, int64_t{333}}) {
        for (uint64_t seed : {1u, 2u, 3u, 4u}) {
            lo::Program p = small_plan();
            ActionIndex index;
            index.rebuild(p);
            DenoteCache cache(r);
            cache.refresh(p);
            std::mt19937_64 rng(seed * 7919 + static_cast<uint64_t>(r));
            for (int step = 0; step < 60; ++step) {
                ASSERT_GT(index.count(), 0u);
                const Action a = index.action_at(p, rng() % index.count());
                // Sometimes edit on top of a dirty layer: nothing may then be trusted.
                const bool was_current = rng() % 4 != 0;
                if (was_current) cache.refresh(p);
                ApplyResult res = apply_and_mark(p, index, cache, a);
                ASSERT_TRUE(res.ok()) << action_name(a);
                ASSERT_EQ(res.touched_vector(), std::vector<uint64_t>{action_layer(a)});
                if (was_current && keeps_cells_always(a)) {
                    EXPECT_EQ(cache.dirty_count(), 0u) << action_name(a);
                }
                EXPECT_EQ(cache.fingerprint(p), material_fingerprint(p, r))
                    << "r " << r << " seed " << seed << " step " << step << ' ' << action_name(a);
                EXPECT_EQ(cache.layers(), denote(p, r));
                index.ensure(p);
                ActionIndex fresh;
                fresh.rebuild(p);
                ASSERT_EQ(index.count(), fresh.count());
            }
        }
    }
}

// Order, direction and seam moves keep each layer's cells, so a current cache stays current.
// A split of an axis-aligned segment on the grid keeps its cells too; a split that bends a
// segment does not, and its layer is marked.
TEST(ApplyAndMark, WhatStaysClean) {
    struct Case {
        const char* what;
        Action action;
        bool stays_clean;
    };
    const Case cases[] = {
        {"reverse", ReversePath{0, 0}, true},
        {"swap", SwapToolpaths{1, 0, 2}, true},
        {"permute", PermuteToolpaths{1, {2, 0, 1}}, true},
        {"seam", RelocateSeam{0, 0, 2}, true},
        {"seam of a second ring", RelocateSeam{2, 0, 1}, true},
        {"split a straight edge", SplitSegment{0, 0, 0, 500}, true},
        {"split a travel", SplitSegment{0, 1, 0, 300}, true},
        {"merge a straight run", MergeCollinear{0, 2}, true},
    };
    for (const Case& c : cases) {
        lo::Program p = small_plan();
        ActionIndex index;
        index.rebuild(p);
        DenoteCache cache(200);
        cache.refresh(p);
        ApplyResult res = apply_and_mark(p, index, cache, c.action);
        ASSERT_TRUE(res.ok()) << c.what << ": " << action_error_name(res.error());
        EXPECT_EQ(cache.dirty_count() == 0, c.stays_clean) << c.what;
        EXPECT_EQ(cache.fingerprint(p), material_fingerprint(p, 200)) << c.what;
    }
}

// An edit on a layer whose cached cells are already stale cannot keep them: the layer stays
// marked even when the edit itself would keep cells.
TEST(ApplyAndMark, DirtyLayerStaysDirty) {
    lo::Program p;
    p.layers.push_back({200, {extrude({{0, 0}, {1000, 700}, {2000, 1400}, {2000, 5000}}, 300)}});
    ActionIndex index;
    index.rebuild(p);
    DenoteCache cache(100);
    cache.refresh(p);
    cache.mark_dirty(0);
    const Action edits[] = {SplitSegment{0, 0, 2, 250}, MergeCollinear{0, 0}, ReversePath{0, 0}};
    for (const Action& a : edits) {
        ApplyResult res = apply_and_mark(p, index, cache, a);
        ASSERT_TRUE(res.ok()) << action_name(a);
        EXPECT_TRUE(cache.is_dirty(0)) << action_name(a);
    }
    EXPECT_EQ(cache.fingerprint(p), material_fingerprint(p, 100));
}

TEST(ApplyAndMark, FailureChangesNothing) {
    const lo::Program before = small_plan();
    lo::Program p = before;
    ActionIndex index;
    index.rebuild(p);
    DenoteCache cache(200);
    cache.refresh(p);
    const uint64_t count = index.count();
    const Action bad[] = {ReversePath{9, 0}, SwapToolpaths{0, 0, 7}, SplitSegment{0, 0, 40, 500},
                          RelocateSeam{1, 0, 1}, MergeCollinear{0, 0}};
    for (const Action& a : bad) {
        ApplyResult res = apply_and_mark(p, index, cache, a);
        EXPECT_FALSE(res.ok()) << action_name(a);
        EXPECT_TRUE(res.touched().empty());
        EXPECT_EQ(p, before);
        EXPECT_EQ(cache.dirty_count(), 0u);
        EXPECT_EQ(index.count(), count);
    }
}

}  // namespace
}  // namespace vesk
