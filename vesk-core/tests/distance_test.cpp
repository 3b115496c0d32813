#include "vesk/distance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "vesk/graded.hpp"

namespace vesk {
namespace {

int64_t brute(const CellSet& s, Cell c) {
    int64_t best = std::numeric_limits<int64_t>::max();
    for (const Cell& t : s) best = std::min(best, (c.i - t.i) * (c.i - t.i) + (c.j - t.j) * (c.j - t.j));
    return best;
}

CellSet random_set(std::mt19937_64& rng, const CellBox& box, std::size_t n) {
    std::uniform_int_distribution<int64_t> di(box.i0, box.i1), dj(box.j0, box.j1);
    CellSet s(n);
    for (Cell& c : s) c = {di(rng), dj(rng)};
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

void expect_exact(const DistanceField& f, const CellSet& s, const CellBox& box) {
    for (int64_t j = box.j0; j <= box.j1; ++j)
        for (int64_t i = box.i0; i <= box.i1; ++i) ASSERT_EQ(f.at({i, j}), brute(s, {i, j})) << i << "," << j;
}

// Every position of random boxes, sparse to dense sets, thin boxes included.
TEST(DistanceField, MatchesBruteForceEverywhere) {
    std::mt19937_64 rng(3);
    DistanceField f;  // reused across shapes, as workers do
    for (int round = 0; round < 300; ++round) {
        const int64_t i0 = static_cast<int64_t>(rng() % 21) - 10, j0 = static_cast<int64_t>(rng() % 21) - 10;
        const CellBox box{i0, i0 + static_cast<int64_t>(rng() % 40), j0, j0 + static_cast<int64_t>(rng() % 40)};
        const std::size_t n = 1 + rng() % (1 + box.area() / (1 + rng() % 8));
        const CellSet s = random_set(rng, box, n);
        f.compute(s, box);
        EXPECT_EQ(f.bytes_per_cell(), 4u);
        expect_exact(f, s, box);
    }
}

// Boxes whose largest squared distance exceeds 32 bits use 64-bit values.
TEST(DistanceField, WideBoxesUseWideValues) {
    const CellBox box{-3, 70000 - 4, 5, 5};
    const CellSet s{{-3, 5}, {40000, 5}};
    DistanceField f;
    f.compute(s, box);
    EXPECT_EQ(f.bytes_per_cell(), 8u);
    EXPECT_EQ(f.at({69996, 5}), 29996LL * 29996LL);
    EXPECT_EQ(f.at({19998, 5}), 20001LL * 20001LL);
    EXPECT_EQ(f.at({20002, 5}), 19998LL * 19998LL);
    const CellBox tall{0, 1, 0, 69999};
    const CellSet one{{1, 69999}};
    f.compute(one, tall);
    EXPECT_EQ(f.bytes_per_cell(), 8u);
    EXPECT_EQ(f.at({0, 0}), 1 + 69999LL * 69999LL);
    f.release();
    EXPECT_EQ(f.bytes_held(), 0u);
}

TEST(DistanceField, WideBoxesMatchBruteForce) {
    std::mt19937_64 rng(8);
    DistanceField f;
    for (int round = 0; round < 6; ++round) {
        const CellBox box{-5, 70000 + static_cast<int64_t>(rng() % 9000), 3, 3 + static_cast<int64_t>(rng() % 3)};
        const CellSet s = random_set(rng, box, 1 + rng() % 20);
        f.compute(s, box);
        ASSERT_EQ(f.bytes_per_cell(), 8u);
        expect_exact(f, s, box);
    }
}

TEST(Graded, HeightBoxLimitIsInclusive) {
    DistanceField f;
    // 3000 x 3000 exactly: measured.
    const CellSet a{{0, 0}}, b{{2999, 2999}};
    const HeightDistances at = measure_height(a, b, f);
    EXPECT_EQ(at.unmatched, 0u);
    EXPECT_EQ(at.squared, (std::vector<int64_t>{2 * 2999 * 2999, 2 * 2999 * 2999}));
    // One column more: not measured.
    const CellSet c{{3000, 2999}};
    const HeightDistances over = measure_height(a, c, f);
    EXPECT_EQ(over.unmatched, 2u);
    EXPECT_TRUE(over.squared.empty());
    // Far-apart extremes must not overflow the area.
    const CellSet lo{{INT64_MIN, INT64_MIN}}, hi{{INT64_MAX, INT64_MAX}};
    EXPECT_EQ(measure_height(lo, hi, f).unmatched, 2u);
    // A single row 9,000,000 cells long is within the limit; one more is not.
    const CellSet r0{{0, 7}}, r1{{8999999, 7}}, r2{{9000000, 7}};
    EXPECT_EQ(measure_height(r0, r1, f).squared, (std::vector<int64_t>{8999999LL * 8999999LL, 8999999LL * 8999999LL}));
    EXPECT_EQ(measure_height(r0, r2, f).unmatched, 2u);
}

}  // namespace
}  // namespace vesk
