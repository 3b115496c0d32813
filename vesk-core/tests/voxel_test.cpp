#include "vesk/geometry/voxel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "vesk/json/writer.hpp"
#include "vesk/geometry/voxel_detail.hpp"

namespace vesk {
namespace {

VoxelSet random_set(std::mt19937_64& rng, std::size_t n, int64_t spread_j, int64_t spread_k) {
    std::uniform_int_distribution<int64_t> di(-3, 3), dj(-spread_j, spread_j), dk(-spread_k, spread_k);
    VoxelSet s;
    for (std::size_t q = 0; q < n; ++q) s.push_back({di(rng), dj(rng), dk(rng)});
    normalize(s);
    return s;
}

// The hash-set lookup is only reachable from here: both must give the same bounds, over
// dense sets (bitmap candidates, dense row index) and sparse ones (sorted candidates).
TEST(RotateBounds, LookupsAgree) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    for (int round = 0; round < 200; ++round) {
        const bool sparse = round % 3 == 0;
        const VoxelSet a = random_set(rng, 1 + round % 60, sparse ? 1000000 : 4, sparse ? 1000000 : 5);
        const double t = round % 10 == 0 ? std::acos(-1.0) / 2 : angle(rng);
        for (bool axis_x : {true, false}) {
            const RotationBounds s = detail::rotate_bounds_with(a, t, axis_x, detail::Lookup::SortedSlices);
            const RotationBounds h = detail::rotate_bounds_with(a, t, axis_x, detail::Lookup::HashSet);
            ASSERT_EQ(s.inner, h.inner) << round;
            ASSERT_EQ(s.outer, h.outer) << round;
            EXPECT_TRUE(is_voxel_set(s.inner));
            EXPECT_TRUE(is_voxel_set(s.outer));
            EXPECT_TRUE(std::includes(s.outer.begin(), s.outer.end(), s.inner.begin(), s.inner.end()));
        }
    }
}

// Enough voxels that the work is split into parallel chunks; the result must not depend
// on the split (compare with a set whose slices all land in one chunk: the same set).
TEST(RotateBounds, ChunkedEqualsHashOnLargeSet) {
    VoxelSet a;
    for (int64_t i = 0; i < 12; ++i)
        for (int64_t j = -60; j < 60; ++j)
            for (int64_t k = 0; k < 60; ++k)
                if ((i * 7 + j * 3 + k) % 5 != 0) a.push_back({i, j, k});
    const RotationBounds s = rotate_bounds(a, 0.3, true);
    const RotationBounds h = detail::rotate_bounds_with(a, 0.3, true, detail::Lookup::HashSet);
    EXPECT_EQ(s.inner, h.inner);
    EXPECT_EQ(s.outer, h.outer);
    EXPECT_GT(s.outer.size(), a.size());
}

// The bounds as the algorithm states them: candidates from the eight rotated corners of
// every voxel, then the preimage box of every candidate looked up voxel by voxel.
RotationBounds literal_bounds(const VoxelSet& a, double t, bool axis_x) {
    const double s = std::sin(t), c = std::cos(t);
    auto rot = [&](double x, double y, double z, double sn, double out[3]) {
        if (axis_x) {
            out[0] = x, out[1] = c * y - sn * z, out[2] = sn * y + c * z;
        } else {
            out[0] = c * x + sn * z, out[1] = y, out[2] = -sn * x + c * z;
        }
    };
    auto extent = [&](const Voxel& v, double sn, double mn[3], double mx[3]) {
        for (int d = 0; d < 3; ++d) mn[d] = std::numeric_limits<double>::max(), mx[d] = -mn[d];
        for (int q = 0; q < 8; ++q) {
            double r[3];
            rot(static_cast<double>(v.i + (q & 1)), static_cast<double>(v.j + ((q >> 1) & 1)),
                static_cast<double>(v.k + (q >> 2)), sn, r);
            for (int d = 0; d < 3; ++d) mn[d] = std::min(mn[d], r[d]), mx[d] = std::max(mx[d], r[d]);
        }
    };
    std::set<Voxel> cand;
    for (const Voxel& v : a) {
        double mn[3], mx[3];
        extent(v, s, mn, mx);
        for (auto x = static_cast<int64_t>(std::floor(mn[0])); x < static_cast<int64_t>(std::ceil(mx[0])); ++x)
            for (auto y = static_cast<int64_t>(std::floor(mn[1])); y < static_cast<int64_t>(std::ceil(mx[1])); ++y)
                for (auto z = static_cast<int64_t>(std::floor(mn[2])); z < static_cast<int64_t>(std::ceil(mx[2]));
                     ++z)
                    cand.insert({x, y, z});
    }
    const std::set<Voxel> in(a.begin(), a.end());
    RotationBounds out;
    for (const Voxel& w : cand) {
        double mn[3], mx[3];
        extent(w, -s, mn, mx);
        bool any = false, all = true;
        for (auto x = static_cast<int64_t>(std::floor(mn[0])); x <= static_cast<int64_t>(std::floor(mx[0])); ++x)
            for (auto y = static_cast<int64_t>(std::floor(mn[1])); y <= static_cast<int64_t>(std::floor(mx[1])); ++y)
                for (auto z = static_cast<int64_t>(std::floor(mn[2])); z <= static_cast<int64_t>(std::floor(mx[2]));
                     ++z) {
                    const bool hit = in.count({x, y, z}) != 0;
                    any |= hit;
                    all &= hit;
                }
        if (any) out.outer.push_back(w);
        if (any && all) out.inner.push_back(w);
    }
    return out;
}

// Rotated slabs with holes: several thousand voxels per slice along both axes, so that the
// work splits into many chunks whose joins, packed parts and counting sorts all take part.
VoxelSet holed_block(std::mt19937_64& rng, int64_t ni, int64_t nj, int64_t nk, int64_t shift) {
    std::bernoulli_distribution keep(0.8);
    VoxelSet a;
    for (int64_t i = 0; i < ni; ++i)
        for (int64_t j = 0; j < nj; ++j)
            for (int64_t k = 0; k < nk; ++k)
                if (keep(rng)) a.push_back({i - shift, j + shift / 2, k - 3 * shift});
    return a;
}

TEST(RotateBounds, LargeSetsMatchTheLiteralAlgorithm) {
    std::mt19937_64 rng(11);
    const VoxelSet a = holed_block(rng, 45, 40, 50, 17);
    for (double t : {0.3, -1.2, 2.5})
        for (bool axis_x : {true, false}) {
            const RotationBounds got = rotate_bounds(a, t, axis_x);
            const RotationBounds want = literal_bounds(a, t, axis_x);
            EXPECT_EQ(got.outer, want.outer) << t << axis_x;
            EXPECT_EQ(got.inner, want.inner) << t << axis_x;
        }
}

// About Y the bounds are those about X of the triples (j, k, i), mapped back: the plain
// form of that (sorting with comparisons) against the counting sorts of the real path.
// The kernel without the check of reach (rotate_bounds refuses far indices), so that the
// wide key ranges below take the paths without counting sorts.
RotationBounds kernel(const VoxelSet& a, double t, bool axis_x) {
    return detail::rotate_bounds_with(a, t, axis_x, detail::Lookup::SortedSlices);
}

RotationBounds y_by_permuted_x(const VoxelSet& a, double t) {
    VoxelSet p;
    for (const Voxel& v : a) p.push_back({v.j, v.k, v.i});
    std::sort(p.begin(), p.end());
    RotationBounds b = kernel(p, t, true);
    for (VoxelSet* s : {&b.inner, &b.outer}) {
        for (Voxel& w : *s) w = {w.k, w.i, w.j};
        std::sort(s->begin(), s->end());
    }
    return b;
}

TEST(RotateBounds, AboutYEqualsPermutedX) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> angle(-7.0, 7.0);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    std::vector<VoxelSet> sets;
    for (int q = 0; q < 6; ++q) sets.push_back(holed_block(rng, 30 + 7 * q, 50, 40 + q, q * 1000 - 2500));
    for (int q = 0; q < 20; ++q) {
        const int64_t spread = q % 2 ? 1000000 : 40;
        sets.push_back(random_set(rng, 50000 + 5000 * q, spread, spread));
    }
    // Wide key ranges (no counting) and indices where corners collapse in double precision.
    VoxelSet wide = holed_block(rng, 40, 40, 40, 0);
    wide.push_back({kMax, kMax, kMax});
    wide.push_back({kMin, 0, kMax});
    wide.push_back({-(int64_t{1} << 40), int64_t{1} << 41, 3});
    normalize(wide);
    sets.push_back(wide);
    for (std::size_t q = 0; q < sets.size(); ++q) {
        const double t = q % 5 == 0 ? std::acos(-1.0) / 2 : angle(rng);
        const RotationBounds got = kernel(sets[q], t, false);
        const RotationBounds want = y_by_permuted_x(sets[q], t);
        ASSERT_EQ(got.outer, want.outer) << q;
        ASSERT_EQ(got.inner, want.inner) << q;
    }
}

TEST(RotateBounds, IndicesBeyondReachAreRefusedForFiniteAngles) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    const VoxelSet a = {{kMin, kMin, kMin}, {kMin, 0, kMax}, {-(int64_t{1} << 53) - 3, 5, 5},
                        {(int64_t{1} << 53) + 1, 0, 0}, {kMax, kMax, kMax}};
    ASSERT_TRUE(unboundable_voxel(a));
    for (double t : {0.0, 0.3, 2.0, -1.0})
        for (bool axis_x : {true, false}) {
            EXPECT_THROW((void)rotate_bounds(a, t, axis_x), std::invalid_argument);
            EXPECT_THROW((void)compare_rotated(a, a, t, axis_x), std::invalid_argument);
            // The kernel itself still hands out sets in order, whichever the lookup.
            const RotationBounds b = detail::rotate_bounds_with(a, t, axis_x, detail::Lookup::SortedSlices);
            EXPECT_TRUE(is_voxel_set(b.inner));
            EXPECT_TRUE(is_voxel_set(b.outer));
            const RotationBounds h = detail::rotate_bounds_with(a, t, axis_x, detail::Lookup::HashSet);
            EXPECT_EQ(b.outer, h.outer);
            EXPECT_EQ(b.inner, h.inner);
        }
    for (double t : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const RotationBounds b = rotate_bounds(a, t, true);
        EXPECT_TRUE(b.inner.empty() && b.outer.empty());
    }
}

TEST(RotateBounds, ReachEndsAtTwoToTheForty) {
    constexpr int64_t L = kRotationIndexLimit;
    EXPECT_FALSE(unboundable_voxel({{-L, L - 1, 0}, {L - 1, -L, L - 1}}));
    for (const Voxel v : {Voxel{L, 0, 0}, Voxel{0, -L - 1, 0}, Voxel{0, 0, L}}) {
        const auto why = unboundable_voxel({{0, 0, 0}, v});
        ASSERT_TRUE(why);
        EXPECT_NE(why->find(std::to_string(L - 1)), std::string::npos) << *why;
    }
    // At the edge of reach the bounds are still those of the same shape near the origin,
    // moved: every corner is exact and the rotation's rounding stays far below a voxel.
    const VoxelSet block = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
    VoxelSet far;
    for (const Voxel& v : block) far.push_back({v.i + L - 2, v.j + L - 2, v.k + L - 2});
    EXPECT_EQ(compare_rotated(far, far, 0.0, true), RotationVerdict::SameWithinGrid);
    EXPECT_EQ(compare_rotated(far, far, 0.0, false), RotationVerdict::SameWithinGrid);
    const RotationBounds near = rotate_bounds(block, 0.0, true), at = rotate_bounds(far, 0.0, true);
    EXPECT_EQ(at.outer, far);
    ASSERT_EQ(at.inner.size(), near.inner.size());
}

TEST(VoxelJson, FastWriterMatchesGenericWriter) {
    std::mt19937_64 rng(3);
    for (std::size_t n : {0, 1, 2, 17}) {
        VoxelSet s = random_set(rng, n, 1000, 1000);
        s.push_back({std::numeric_limits<int64_t>::min(), -1, std::numeric_limits<int64_t>::max()});
        normalize(s);
        if (n == 0) s.clear();
        json::Writer w;
        write_voxel_set(w, s);
        EXPECT_EQ(voxel_set_to_json(s), w.text());
    }
}

TEST(VoxelJson, ReaderCollapsesAndOrders) {
    auto r = voxel_set_from_json("[[2,0,0],[1,5,5],[2,0,0],[1,5,4]]");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (VoxelSet{{1, 5, 4}, {1, 5, 5}, {2, 0, 0}}));
    auto bad = voxel_set_from_json("[[1,2,3],\n [1, 2]]");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "invalid length 2, expected a voxel [i, j, k] with 3 elements at line 2 column 7 ([1])");
}

TEST(QuarterTurns, WideIndexRangesTakeTheMergePath) {
    const VoxelSet s = {{-5, 1, 1}, {-5, 1, int64_t{1} << 40}, {3, -(int64_t{1} << 50), 0}, {3, 7, 2}};
    for (auto turn : {&rot_x90, &rot_y90, &rot_z90}) {
        VoxelSet t = turn(s);
        EXPECT_TRUE(is_voxel_set(t));
        for (int q = 0; q < 3; ++q) t = turn(t);
        EXPECT_EQ(t, s);
    }
}

}  // namespace
}  // namespace vesk
