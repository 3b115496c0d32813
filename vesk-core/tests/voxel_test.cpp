#include "vesk/voxel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "vesk/json/writer.hpp"
#include "vesk/voxel_detail.hpp"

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

TEST(RotateBounds, ExtremeIndicesStayOrdered) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    const VoxelSet a = {{kMin, kMin, kMin}, {kMin, 0, kMax}, {-(int64_t{1} << 53) - 3, 5, 5},
                        {(int64_t{1} << 53) + 1, 0, 0}, {kMax, kMax, kMax}};
    for (double t : {0.0, 0.3, 2.0, -1.0})
        for (bool axis_x : {true, false}) {
            const RotationBounds b = rotate_bounds(a, t, axis_x);
            EXPECT_TRUE(is_voxel_set(b.inner));
            EXPECT_TRUE(is_voxel_set(b.outer));
            const RotationBounds h = detail::rotate_bounds_with(a, t, axis_x, detail::Lookup::HashSet);
            EXPECT_EQ(b.outer, h.outer);
            EXPECT_EQ(b.inner, h.inner);
        }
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
