/*
 * Tests the edit actions on plans: which ones are listed and in what order, what applying one
 * changes, and how it fails. Hand-written tables built with tp and plan cover the rules, and a
 * second group pushes coordinates to the ends of the 64-bit range. Gen then supplies random plans
 * and actions, and expect_index_matches compares an ActionIndex, kept up to date through edits,
 * with a fresh enumeration of the same plan. The last test sends random actions through JSON and
 * back.
 */
#include "vesk/passes/actions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vesk {

// Readable failure output: actions print as their JSON.
void PrintTo(const Action& a, std::ostream* os) { *os << action_to_json(a); }

namespace {

// Between these two ends a coordinate difference is 2^64 - 1, which no longer fits in int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A perimeter extrusion by default; tests that need a travel move change the kind afterwards.
lo::Toolpath tp(std::vector<Point> pts) {
    lo::Toolpath t;
    t.kind = SegmentKind::extrude(RegionKind::Perimeter);
    t.path.points = std::move(pts);
    t.width_um = 400;
    return t;
}

// Layers get z = 200, 400, 600 and so on, in the order given. An empty inner list makes a layer
// without toolpaths.
lo::Program plan(std::vector<std::vector<lo::Toolpath>> layers) {
    lo::Program p;
    int64_t z = 200;
    for (auto& tps : layers) {
        p.layers.push_back(lo::Layer{z, std::move(tps)});
        z += 200;
    }
    return p;
}

// Closed, because the first point is repeated at the end: five points, four segments, and three
// vertices (1 to 3) to which the seam can move.
const std::vector<Point> kSquare = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}, {0, 0}};

// --- enumeration order -------------------------------------------------------------------

struct EnumCase {
    const char* name;
    lo::Program p;
    // Compared as a sequence, so a right set in the wrong order fails.
    std::vector<Action> expected;
};

// Within a layer, the reversals and neighbour swaps of all its toolpaths come first, then the
// splits, merges and seam moves, toolpath by toolpath. A split is listed only at 500 permille and
// only where the midpoint is whole: {0,0} to {2,0} qualifies, {0,0} to {3,0} does not. An index
// into this list identifies an action, so a change of order changes what stored indices mean.
TEST(ActionEnumerate, OrderTable) {
    // Its length of 3 is odd, so it adds no split to the expected list.
    auto travel = tp({{0, 0}, {3, 0}});
    travel.kind = SegmentKind::travel();
    const std::vector<EnumCase> cases = {
        {"no layers", plan({}), {}},
        {"empty layers", plan({{}, {}}), {}},
        {"one point", plan({{tp({{5, 5}})}}), {ReversePath{0, 0}}},
        {"closed square",
         plan({{tp(kSquare)}}),
         {ReversePath{0, 0}, SplitSegment{0, 0, 0, 500}, SplitSegment{0, 0, 1, 500},
          SplitSegment{0, 0, 2, 500}, SplitSegment{0, 0, 3, 500}, RelocateSeam{0, 0, 1},
          RelocateSeam{0, 0, 2}, RelocateSeam{0, 0, 3}}},
        {"order phase first",
         plan({{tp({{0, 0}, {2, 0}}), tp({{0, 0}, {0, 4}})}}),
         {ReversePath{0, 0}, SwapToolpaths{0, 0, 1}, ReversePath{0, 1}, SplitSegment{0, 0, 0, 500},
          SplitSegment{0, 1, 0, 500}}},
        {"odd and zero segments are not split",
         plan({{tp({{0, 0}, {3, 0}, {3, 0}, {3, 2}})}}),
         {ReversePath{0, 0}, SplitSegment{0, 0, 2, 500}, MergeCollinear{0, 0}}},
        {"one merge per toolpath, travel alike",
         plan({{tp({{0, 0}, {1, 0}, {2, 0}, {3, 0}}), travel}}),
         {ReversePath{0, 0}, SwapToolpaths{0, 0, 1}, ReversePath{0, 1}, MergeCollinear{0, 0}}},
        {"reversal along a line is kept",
         plan({{tp({{0, 0}, {5, 0}, {2, 0}})}}),
         {ReversePath{0, 0}}},
        {"closed path of three points",
         plan({{tp({{0, 0}, {1, 1}, {0, 0}})}}),
         {ReversePath{0, 0}, RelocateSeam{0, 0, 1}}},
        {"layers in order",
         plan({{tp({{1, 1}})}, {}, {tp({{0, 0}, {2, 2}})}}),
         {ReversePath{0, 0}, ReversePath{2, 0}, SplitSegment{2, 0, 0, 500}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list, its count and its JSON form come from separate calls and have to agree on each
        // case.
        EXPECT_EQ(legal_actions(c.p), c.expected);
        EXPECT_EQ(count_actions(c.p), c.expected.size());
        EXPECT_EQ(legal_actions_json(c.p), actions_to_json(c.expected));
    }
}

// --- application ------------------------------------------------------------------------

struct ApplyCase {
    const char* name;
    lo::Program before;
    Action action;
    // Empty: expect `error`; else the plan afterwards.
    std::optional<lo::Program> after;
    // Read only when `after` is empty, so the success rows leave it at its default.
    ActionError error = ActionError::NotApplicable;
};

// The failure rows also fix the order of the checks. Where several indices are bad, as in
// SwapToolpaths{7, 9, 9}, the layer is reported first, then the toolpath, then what is specific to
// the variant.
TEST(ActionApply, Table) {
    // Toolpath 0 has a single segment and toolpath 1 a single point, so index 2 is the first
    // invalid toolpath and toolpath 1 has nothing to split.
    const auto two = plan({{tp({{0, 0}, {4, 0}}), tp({{9, 9}})}});
    const auto sq = plan({{tp(kSquare)}});
    // Holds a repeated point, a point inside a straight run and a real corner at {20, 0}. Merging
    // drops the first two and leaves three of the five points.
    const auto merge = plan({{tp({{0, 0}, {0, 0}, {10, 0}, {20, 0}, {20, 10}})}});
    using AE = ActionError;
    // A split adds the point at t/1000 of the segment and must hit whole units on both axes: 300
    // permille of {0, 7} to {-10, -3} moves by -3 on each and gives {-3, 4}, while 100 permille of
    // a length of 4 would be 0.4 and is refused. Moving a seam drops the repeated end point,
    // rotates the path to the chosen vertex and closes it again there.
    const std::vector<ApplyCase> cases = {
        // Layer first, for every variant.
        {"reverse bad layer", two, ReversePath{1, 0}, {}, AE::InvalidLayer},
        {"swap bad layer before bad a", two, SwapToolpaths{7, 9, 9}, {}, AE::InvalidLayer},
        {"permute bad layer", two, PermuteToolpaths{1, {}}, {}, AE::InvalidLayer},
        {"split bad layer", two, SplitSegment{kMax, 0, 0, 500}, {}, AE::InvalidLayer},
        {"merge bad layer", plan({}), MergeCollinear{0, 0}, {}, AE::InvalidLayer},
        {"seam bad layer", two, RelocateSeam{1, 5, 5}, {}, AE::InvalidLayer},
        // Then the toolpath.
        {"reverse bad toolpath", two, ReversePath{0, 2}, {}, AE::InvalidToolpath},
        {"swap bad a", two, SwapToolpaths{0, 2, 0}, {}, AE::InvalidToolpath},
        {"swap bad b", two, SwapToolpaths{0, 0, UINT64_MAX}, {}, AE::InvalidToolpath},
        {"split bad toolpath before segment", two, SplitSegment{0, 2, 99, 0}, {}, AE::InvalidToolpath},
        {"merge bad toolpath", two, MergeCollinear{0, 2}, {}, AE::InvalidToolpath},
        {"seam bad toolpath", two, RelocateSeam{0, 2, 1}, {}, AE::InvalidToolpath},
        // Per-variant checks.
        {"permute wrong length", two, PermuteToolpaths{0, {0}}, {}, AE::NotApplicable},
        {"permute repeated", two, PermuteToolpaths{0, {1, 1}}, {}, AE::NotApplicable},
        {"permute out of range", two, PermuteToolpaths{0, {0, 2}}, {}, AE::NotApplicable},
        {"split last point", two, SplitSegment{0, 0, 1, 500}, {}, AE::InvalidSegment},
        {"split without wrap-around", two, SplitSegment{0, 0, UINT64_MAX, 500}, {}, AE::InvalidSegment},
        {"split on a one-point path", two, SplitSegment{0, 1, 0, 500}, {}, AE::InvalidSegment},
        {"split at 0", two, SplitSegment{0, 0, 0, 0}, {}, AE::NotApplicable},
        {"split at 1000", two, SplitSegment{0, 0, 0, 1000}, {}, AE::NotApplicable},
        {"split above 1000 clamps", two, SplitSegment{0, 0, 0, 65535}, {}, AE::NotApplicable},
        {"split not whole", two, SplitSegment{0, 0, 0, 100}, {}, AE::NotApplicable},
        {"split odd", plan({{tp({{0, 0}, {3, 0}})}}), SplitSegment{0, 0, 0, 500}, {}, AE::NotApplicable},
        {"split zero-length", plan({{tp({{1, 1}, {1, 1}})}}), SplitSegment{0, 0, 0, 500}, {}, AE::NotApplicable},
        {"merge two points", two, MergeCollinear{0, 0}, {}, AE::NotApplicable},
        {"merge nothing removable", sq, MergeCollinear{0, 0}, {}, AE::NotApplicable},
        {"seam short", two, RelocateSeam{0, 0, 0}, {}, AE::NotApplicable},
        {"seam open before vertex check", plan({{tp({{0, 0}, {2, 0}, {4, 4}})}}), RelocateSeam{0, 0, 99}, {}, AE::NotApplicable},
        {"seam vertex m-1", sq, RelocateSeam{0, 0, 4}, {}, AE::InvalidVertex},
        // Successes.
        {"reverse", two, ReversePath{0, 0}, plan({{tp({{4, 0}, {0, 0}}), tp({{9, 9}})}})},
        {"reverse one point", two, ReversePath{0, 1}, two},
        {"swap", two, SwapToolpaths{0, 1, 0}, plan({{tp({{9, 9}}), tp({{0, 0}, {4, 0}})}})},
        {"swap a == b", two, SwapToolpaths{0, 1, 1}, two},
        {"permute", two, PermuteToolpaths{0, {1, 0}}, plan({{tp({{9, 9}}), tp({{0, 0}, {4, 0}})}})},
        {"permute empty layer", plan({{}}), PermuteToolpaths{0, {}}, plan({{}})},
        {"split 250", plan({{tp({{0, 0}, {4000, 0}})}}), SplitSegment{0, 0, 0, 250},
         plan({{tp({{0, 0}, {1000, 0}, {4000, 0}})}})},
        {"split backwards", plan({{tp({{0, 7}, {-10, -3}})}}), SplitSegment{0, 0, 0, 300},
         plan({{tp({{0, 7}, {-3, 4}, {-10, -3}})}})},
        {"merge greedy", merge, MergeCollinear{0, 0}, plan({{tp({{0, 0}, {20, 0}, {20, 10}})}})},
        {"merge keeps seam", plan({{tp({{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 0}})}}), MergeCollinear{0, 0},
         plan({{tp({{0, 0}, {10, 0}, {10, 10}, {0, 0}})}})},
        {"seam", sq, RelocateSeam{0, 0, 2},
         plan({{tp({{1000, 1000}, {0, 1000}, {0, 0}, {1000, 0}, {1000, 1000}})}})},
        {"seam vertex 0", sq, RelocateSeam{0, 0, 0}, sq},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lo::Program p = c.before;
        ApplyResult r = apply_action(p, c.action);
        if (c.after) {
            ASSERT_TRUE(r.ok()) << action_error_name(r.error());
            // Even an action that leaves the plan equal, such as swapping a toolpath with itself,
            // reports its layer as touched.
            EXPECT_EQ(r.touched_vector(), std::vector<uint64_t>{action_layer(c.action)});
            EXPECT_EQ(p, *c.after);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error) << action_error_name(r.error());
            EXPECT_TRUE(r.touched().empty());
            // A refused action must leave no partial edit behind.
            EXPECT_EQ(p, c.before);
        }
    }
}

// One merge takes out every removable point, so a second finds nothing and is refused instead of
// succeeding without effect.
TEST(ActionApply, MergeTwiceThenNotApplicable) {
    auto p = plan({{tp({{0, 0}, {0, 0}, {10, 0}, {20, 0}, {20, 10}})}});
    ASSERT_TRUE(apply_action(p, MergeCollinear{0, 0}).ok());
    EXPECT_EQ(apply_action(p, MergeCollinear{0, 0}).error(), ActionError::NotApplicable);
}

TEST(ActionApply, ErrorNames) {
    const std::pair<ActionError, const char*> names[] = {
        {ActionError::InvalidLayer, "InvalidLayer"},     {ActionError::InvalidToolpath, "InvalidToolpath"},
        {ActionError::InvalidSegment, "InvalidSegment"}, {ActionError::InvalidVertex, "InvalidVertex"},
        {ActionError::NotApplicable, "NotApplicable"},
    };
    for (auto [e, n] : names) EXPECT_EQ(action_error_name(e), n);
}

// --- 64-bit extremes --------------------------------------------------------------------

TEST(ActionExtremes, RemovableIsExact) {
    // Products near 2^128 overflow a signed 128-bit product; the test must stay exact.
    struct C {
        // q is the point under test, and a and b are its neighbours on either side.
        Point a, q, b;
        // True when q lies on the straight run from a to b, its ends included, so a q equal to a
        // neighbour is removable too.
        bool want;
    };
    // Near misses differ by very little. For {-1, kMin}, {0, 0}, {1, kMax} the cross product is 2
    // * 2^63 - (2^64 - 1) = 1, a difference that rounding to double would lose.
    const C cases[] = {
        {{kMin, kMin}, {0, 0}, {kMax, kMax}, true},
        {{kMin, kMin}, {0, 1}, {kMax, kMax}, false},  // one unit off a diagonal of length 2^64
        {{kMin, kMin}, {-1, -1}, {kMax, kMax}, true},
        {{kMin, kMin}, {kMax, kMax}, {kMax, kMax}, true},
        {{kMin, kMax}, {kMax, kMin}, {kMax, kMin}, true},
        {{kMin, kMax}, {kMax - 1, kMin + 1}, {kMax, kMin}, true},
        {{kMin, kMax}, {kMax - 1, kMin}, {kMax, kMin}, false},
        {{kMin, kMin + 1}, {kMax - 1, kMax - 1}, {kMax, kMax}, false},
        {{kMin, kMin}, {kMax - 1, kMax - 2}, {kMax, kMax - 1}, false},
        {{kMin, 0}, {0, 0}, {kMax, 0}, true},
        {{kMin, 0}, {kMax, 0}, {0, 0}, false},  // beyond the run
        {{-1, kMin}, {0, 0}, {1, kMax}, false},
        {{-1, kMin}, {-1, kMin}, {1, kMax}, true},
        {{kMin, kMin}, {kMin + 1, kMin + 1}, {kMax, kMax}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removable(c.a, c.q, c.b), c.want)
            << c.a.x << "," << c.a.y << " " << c.q.x << "," << c.q.y << " " << c.b.x << "," << c.b.y;
        EXPECT_EQ(removable(c.b, c.q, c.a), c.want);  // symmetric in the neighbours
    }
}

TEST(ActionExtremes, SplitAndEnumerate) {
    // Full-range segment: the difference 2^64 - 1 is odd, so no 500 split.
    auto p = plan({{tp({{kMin, kMin}, {kMax, kMax}})}});
    // Only the reversal is left: two points offer nothing to merge, and the path is not closed.
    EXPECT_EQ(legal_actions(p), (std::vector<Action>{ReversePath{0, 0}}));
    EXPECT_EQ(apply_action(p, SplitSegment{0, 0, 0, 500}).error(), ActionError::NotApplicable);
    // Even difference 2^64 - 2: the midpoint is (-1, 0).
    auto q = plan({{tp({{kMin, kMin + 1}, {kMax - 1, kMax}})}});
    // The reversal and the split at 500.
    ASSERT_EQ(count_actions(q), 2u);
    ASSERT_TRUE(apply_action(q, SplitSegment{0, 0, 0, 500}).ok());
    EXPECT_EQ(q.layers[0].toolpaths[0].path.points[1], (Point{-1, 0}));
    // t = 1000 lands on the end point exactly; 999 is not whole.
    auto r = plan({{tp({{kMax, kMax}, {kMin + 1, kMin + 1}})}});
    EXPECT_EQ(apply_action(r, SplitSegment{0, 0, 0, 1000}).error(), ActionError::NotApplicable);
    EXPECT_EQ(apply_action(r, SplitSegment{0, 0, 0, 999}).error(), ActionError::NotApplicable);
    // A span of 2^64 - 616 split at 999 and 1 permille: t * dx is near 2^74.
    const auto span = plan({{tp({{kMin, 5}, {9223372036854775192, 5}})}});
    // The span is 18446744073709551000, a multiple of 1000, so one permille is exactly
    // 18446744073709551. Adding that to kMin gives the second expected x, and taking it from the
    // far end gives the first.
    for (auto [t, x] : {std::pair<uint16_t, int64_t>{999, 9204925292781065641}, {1, -9204925292781066257}}) {
        auto s = span;
        ASSERT_TRUE(apply_action(s, SplitSegment{0, 0, 0, t}).ok());
        EXPECT_EQ(s.layers[0].toolpaths[0].path.points[1], (Point{x, 5}));
    }
    // Merge along the extreme diagonal: both interior points go in one pass.
    auto m = plan({{tp({{kMin, kMin}, {-1, -1}, {0, 0}, {kMax, kMax}})}});
    ASSERT_TRUE(apply_action(m, MergeCollinear{0, 0}).ok());
    EXPECT_EQ(m.layers[0].toolpaths[0].path.points, (std::vector<Point>{{kMin, kMin}, {kMax, kMax}}));
}

// --- random plans and the index ---------------------------------------------------------

class Gen {
public:
    // The same seed replays the same plans and actions, provided the calls are made in the same
    // order.
    explicit Gen(uint64_t seed) : rng_(seed) {}
    // Uniform over 0 to n - 1. The check for 0 keeps n - 1 from wrapping round to the largest
    // uint64_t.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

    int64_t coord() {
        // Extreme values are mixed with small ones, so a single segment can span anything from a
        // few units to the full range.
        if (extreme_ && chance(40)) {
            constexpr int64_t e[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
            return e[below(7)];
        }
        // Gives -4, -2, 0, 2 or 4, with 1 added in a fifth of the cases. Mostly even values on a
        // small grid make whole midpoints, repeated points and straight runs frequent. The cast
        // comes before the subtraction, which would otherwise wrap in unsigned arithmetic.
        return static_cast<int64_t>(below(5)) * 2 - 4 + (chance(20) ? 1 : 0);
    }

    lo::Toolpath toolpath() {
        std::vector<Point> pts(below(8));
        for (auto& q : pts) q = {coord(), coord()};
        // Closes some of the paths, since a seam can be moved only on a closed one.
        if (pts.size() >= 3 && chance(40)) pts.back() = pts.front();
        // Repeated points and straight runs make merges likely.
        if (pts.size() >= 3 && chance(30)) {
            // The other branch puts pts[1] midway between its neighbours: {0, 0} and {2, 1} give
            // {4, 2}. With extreme coordinates the doubling could overflow int64_t, so those plans
            // only repeat a point.
            if (extreme_ || chance(50))
                pts[1] = pts[0];
            else
                pts[2] = {2 * pts[1].x - pts[0].x, 2 * pts[1].y - pts[0].y};
        }
        lo::Toolpath t = tp(std::move(pts));
        if (chance(30)) t.kind = SegmentKind::travel();
        return t;
    }

    lo::Program program() {
        // Drawn before any toolpath, because coord() reads it. It also stays in force for
        // toolpaths requested after this call.
        extreme_ = chance(25);
        lo::Program p;
        const uint64_t layers = below(7);
        for (uint64_t L = 0; L < layers; ++L) {
            lo::Layer layer{static_cast<int64_t>(L) * 200, {}};
            const uint64_t n = below(6);
            for (uint64_t i = 0; i < n; ++i) layer.toolpaths.push_back(toolpath());
            p.layers.push_back(std::move(layer));
        }
        return p;
    }

    // Any action, valid or not, with indices a little beyond the plan's ranges.
    Action action(const lo::Program& p) {
        // May equal the number of layers, one past the last, which makes an invalid layer.
        const uint64_t L = below(p.layers.size() + 1);
        // With no such layer there is nothing to count, so 2 (and 3 points below) merely keeps the
        // other indices in a plausible range.
        const uint64_t n = L < p.layers.size() ? p.layers[L].toolpaths.size() : 2;
        const uint64_t t = below(n + 1);
        const uint64_t m = (L < p.layers.size() && t < n) ? p.layers[L].toolpaths[t].path.points.size() : 3;
        switch (below(6)) {
            case 0:
                return ReversePath{L, t};
            case 1:
                return SwapToolpaths{L, below(n + 1), below(n + 1)};
            case 2: {
                std::vector<uint64_t> perm(n);
                for (uint64_t i = 0; i < n; ++i) perm[i] = i;
                std::shuffle(perm.begin(), perm.end(), rng_);
                // Starts from a valid permutation and sometimes spoils it. The new entry may
                // repeat another, be n and so out of range, or happen to be the old value; the
                // extra entry below makes the length wrong.
                if (chance(20) && !perm.empty()) perm[below(n)] = below(n + 1);
                if (chance(10)) perm.push_back(0);
                return PermuteToolpaths{L, perm};
            }
            case 3: {
                // 500 appears three times to raise the share of splits that succeed. The values at
                // or beyond the ends are there to be refused.
                constexpr uint16_t ts[] = {0, 250, 500, 500, 500, 750, 1000, 1001, 65535};
                return SplitSegment{L, t, below(m + 1), ts[below(9)]};
            }
            case 4:
                return MergeCollinear{L, t};
            default:
                return RelocateSeam{L, t, below(m + 1)};
        }
    }

    std::mt19937_64& rng() { return rng_; }

private:
    std::mt19937_64 rng_;
    bool extreme_ = false;
};

// Compares every position of the index with a fresh enumeration, both through the index and
// through nth_action, which works without one. A failed ASSERT returns only from this function, so
// the calling test goes on.
void expect_index_matches(const ActionIndex& idx, const lo::Program& p) {
    const auto all = legal_actions(p);
    ASSERT_EQ(idx.count(), all.size());
    ASSERT_EQ(count_actions(p), all.size());
    ASSERT_EQ(idx.layer_count(), p.layers.size());
    std::size_t layer = 0;
    uint64_t local = 0;
    for (uint64_t i = 0; i < all.size(); ++i) {
        // A loop, not a single step, because layers without actions have to be passed over. If
        // layer 0 has three actions and layer 1 none, global position 3 is position 0 of layer 2.
        while (action_layer(all[i]) != layer) {
            ++layer;
            local = 0;
        }
        ASSERT_EQ(idx.locate(i), (ActionIndex::Location{layer, local})) << i;
        ASSERT_EQ(idx.action_at(p, i), all[i]) << i;
        Action fresh;
        ASSERT_TRUE(nth_action(p, i, fresh));
        ASSERT_EQ(fresh, all[i]);
        ++local;
    }
    Action none;
    // One past the end: nth_action reports it by returning false, whereas locate throws.
    EXPECT_FALSE(nth_action(p, all.size(), none));
    EXPECT_THROW((void)idx.locate(all.size()), std::out_of_range);
}

TEST(ActionIndexTest, FollowsRandomEditSequences) {
    for (uint64_t seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(seed);
        Gen g(seed);
        lo::Program p = g.program();
        ActionIndex idx;
        EXPECT_FALSE(idx.valid());
        idx.ensure(p);
        expect_index_matches(idx, p);
        for (int step = 0; step < 25; ++step) {
            // Half the steps try an arbitrary action, four in ten a listed one, and one in ten
            // changes the plan behind the index.
            const uint64_t what = g.below(10);
            if (what < 5) {
                // Any action, possibly failing; failures must leave plan and index as they were.
                const lo::Program before = p;
                const uint64_t count_before = idx.count();
                const Action a = g.action(p);
                ApplyResult r = idx.apply(p, a);
                if (r.ok()) {
                    EXPECT_EQ(r.touched_vector(), std::vector<uint64_t>{action_layer(a)});
                } else {
                    ASSERT_EQ(p, before);
                    ASSERT_EQ(idx.count(), count_before);
                }
            } else if (what < 9) {
                // An enumerated action always applies.
                if (idx.count() == 0) continue;
                const uint64_t i = g.rng()() % idx.count();
                // Read before applying, since afterwards position i may stand for a different
                // action.
                const Action a = idx.action_at(p, i);
                ApplyResult r = idx.apply_at(p, i);
                ASSERT_TRUE(r.ok()) << action_error_name(r.error()) << " " << action_to_json(a);
                EXPECT_EQ(r.touched_vector(), std::vector<uint64_t>{action_layer(a)});
            } else {
                // A change the index does not see: add a layer, then rebuild on demand.
                lo::Layer extra{0, {g.toolpath(), g.toolpath()}};
                // The position can be anywhere from the front to the end, so later layers may move
                // up by one and their old entries no longer fit.
                p.layers.insert(p.layers.begin() + static_cast<std::ptrdiff_t>(g.below(p.layers.size() + 1)),
                                std::move(extra));
                // The layer went in without passing through the index, so the index has to be told
                // that it is out of date.
                idx.invalidate();
                idx.ensure(p);
            }
            expect_index_matches(idx, p);
        }
    }
}

TEST(ActionIndexTest, ManyLayersPrefixSums) {
    // Layer counts that are not powers of two, with empty layers in between.
    Gen g(99);
    lo::Program p;
    for (int L = 0; L < 777; ++L) {
        lo::Layer layer{L, {}};
        // Layer 3 gets no toolpath, layer 5 gets two and layer 15 gets one, so empty layers lie
        // scattered among the filled ones.
        if (L % 3 != 0) layer.toolpaths.push_back(g.toolpath());
        if (L % 5 == 0) layer.toolpaths.push_back(g.toolpath());
        p.layers.push_back(std::move(layer));
    }
    ActionIndex idx;
    idx.rebuild(p);
    expect_index_matches(idx, p);
    for (int step = 0; step < 2000 && idx.count() > 0; ++step) {
        // The position is drawn from the current count at each step, as every edit can change how
        // many actions there are. Only success is checked inside the loop; an error that builds up
        // over the edits shows in the comparison after it.
        ASSERT_TRUE(idx.apply_at(p, g.rng()() % idx.count()).ok());
    }
    EXPECT_EQ(idx.count(), count_actions(p));
    expect_index_matches(idx, p);
}

TEST(ActionIndexTest, DetectsAPlanItDoesNotDescribe) {
    auto p = plan({{tp(kSquare)}});
    ActionIndex idx;
    idx.rebuild(p);
    // The plan now has one layer more than the index was built for, which must be noticed even for
    // position 0.
    p.layers.push_back(lo::Layer{});
    EXPECT_THROW((void)idx.action_at(p, 0), std::logic_error);
    p.layers.pop_back();
    p.layers[0].toolpaths[0].path.points.resize(1);  // fewer actions than indexed
    // The square had eight actions: one reversal, four splits and three seam moves. Position 7 is
    // the last of them and still exists in the index, but the one-point path left in the plan
    // offers only its reversal.
    EXPECT_THROW((void)idx.action_at(p, 7), std::logic_error);
    // refresh_layer of a layer the index does not cover invalidates it.
    idx.refresh_layer(p, 3);
    EXPECT_FALSE(idx.valid());
    idx.ensure(p);
    // The rebuilt index holds just that reversal.
    EXPECT_EQ(idx.count(), 1u);
}

// --- JSON round trip --------------------------------------------------------------------

TEST(ActionJson, RoundTripOfRandomActions) {
    // The actions need not be valid for their plan: the JSON form has to carry bad indices and
    // broken permutations unchanged as well.
    Gen g(7);
    for (int k = 0; k < 500; ++k) {
        lo::Program p = g.program();
        Action a = g.action(p);
        // action() picks from a handful of split positions; this widens the test to the whole
        // 16-bit range.
        if (auto* s = std::get_if<SplitSegment>(&a)) s->t_permille = static_cast<uint16_t>(g.below(65536));
        const std::string text = action_to_json(a);
        auto back = action_from_json(text);
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        EXPECT_EQ(*back, a);
    }
}

}  // namespace
}  // namespace vesk
