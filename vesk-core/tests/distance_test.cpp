#include "vesk/denote/distance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <limits>
#include <random>

#include "vesk/analysis/graded.hpp"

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
    HeightScratch f;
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

// The search answers the field's values: scattered, clustered and ring-shaped sets, the
// box's far corners, one tree reused for sets of other sizes, positions asked for in
// cell order (the hint from the last answer) and in reverse.
TEST(NearestCells, MatchesBruteForce) {
    std::mt19937_64 rng(5);
    NearestCells near;
    for (int round = 0; round < 200; ++round) {
        const CellBox box{-7, -7 + static_cast<int64_t>(rng() % 60), 3, 3 + static_cast<int64_t>(rng() % 60)};
        CellSet s;
        switch (round % 3) {
            case 0: s = random_set(rng, box, 1 + rng() % 40); break;
            case 1: {  // a clump and a far outlier
                const CellBox corner{box.i0, std::min(box.i1, box.i0 + 3), box.j0, std::min(box.j1, box.j0 + 3)};
                s = random_set(rng, corner, 1 + rng() % 12);
                s.push_back({box.i1, box.j1});
                std::sort(s.begin(), s.end());
                s.erase(std::unique(s.begin(), s.end()), s.end());
                break;
            }
            default: {  // the cells of a ring about the box's centre
                const double ci = (box.i0 + box.i1) / 2.0, cj = (box.j0 + box.j1) / 2.0;
                const double r = std::min(box.i1 - box.i0, box.j1 - box.j0) / 2.0;
                for (int k = 0; k < 64; ++k) {
                    const double t = 6.283185307179586 * k / 64;
                    s.push_back({static_cast<int64_t>(std::lround(ci + r * std::cos(t))),
                                 static_cast<int64_t>(std::lround(cj + r * std::sin(t)))});
                }
                std::sort(s.begin(), s.end());
                s.erase(std::unique(s.begin(), s.end()), s.end());
            }
        }
        near.build(s, box);
        uint64_t work = 0;
        const bool backwards = rng() & 1;
        for (int64_t ii = box.i0; ii <= box.i1; ++ii)
            for (int64_t j = box.j0; j <= box.j1; ++j) {
                const int64_t i = backwards ? box.i1 - (ii - box.i0) : ii;
                ASSERT_EQ(near.squared_to_nearest({i, j}, work), brute(s, {i, j})) << round << ": " << i << "," << j;
            }
        EXPECT_GT(work, 0u);
    }
    near.release();
    EXPECT_EQ(near.bytes_held(), 0u);
}

// Offsets up to 2^31 - 1 on both sides: squared distances near 2^63, anywhere on the grid.
TEST(NearestCells, LargestBoxes) {
    const int64_t side = (int64_t{1} << 31) - 1;
    for (const int64_t origin : {INT64_MIN, int64_t{-5}, INT64_MAX - side}) {
        const CellBox box{origin, origin + side, origin, origin + side};
        const CellSet s{{origin, origin}, {origin + 1, origin + side}};
        NearestCells near;
        near.build(s, box);
        uint64_t work = 0;
        EXPECT_EQ(near.squared_to_nearest({origin + side, origin}, work), side * side + 0);
        EXPECT_EQ(near.squared_to_nearest({origin + side, origin + side}, work), (side - 1) * (side - 1));
        EXPECT_EQ(near.squared_to_nearest({origin + 1, origin + side}, work), 0);
    }
    NearestCells near;
    const CellSet one{{0, 0}};
    EXPECT_THROW(near.build(one, CellBox{0, int64_t{1} << 31, 0, 0}), std::length_error);
    EXPECT_THROW(near.build(CellSet{}, CellBox{0, 1, 0, 1}), std::logic_error);
}

// Field, search and the automatic choice list the same distances, also when the
// search gives up at once and the field is taken after all.
TEST(Graded, MethodsAgree) {
    std::mt19937_64 rng(11);
    HeightScratch field, search, automatic, gives_up;
    gives_up.search_visits_per_box_cell = 0;
    for (int round = 0; round < 300; ++round) {
        const int64_t i0 = static_cast<int64_t>(rng() % 50) - 25;
        const CellBox box{i0, i0 + static_cast<int64_t>(rng() % 200), 0, static_cast<int64_t>(rng() % 200)};
        const std::size_t na = rng() % 60, nb = rng() % (round % 4 == 0 ? 3000 : 60);
        const CellSet a = random_set(rng, box, na), b = random_set(rng, box, nb);
        const HeightDistances want = measure_height(a, b, field, DistanceMethod::Field);
        for (HeightScratch* s : {&search, &automatic, &gives_up}) {
            const DistanceMethod m = s == &search ? DistanceMethod::Search : DistanceMethod::Auto;
            const HeightDistances got = measure_height(a, b, *s, m);
            ASSERT_EQ(got.squared, want.squared) << round;
            ASSERT_EQ(got.unmatched, want.unmatched) << round;
        }
        if (!a.empty() && !b.empty()) {
            std::vector<int64_t> brute_force;
            for (const auto& [from, other] : {std::pair{&a, &b}, std::pair{&b, &a}})
                for (const Cell& c : *from)
                    if (!std::binary_search(other->begin(), other->end(), c)) brute_force.push_back(brute(*other, c));
            ASSERT_EQ(want.squared, brute_force) << round;
        }
    }
}

// One dot per plan at opposite corners of the largest measured box: the search answers
// without a field (the field's storage stays empty).
TEST(Graded, FewCellsInALargeBoxTakeTheSearch) {
    HeightScratch s;
    const CellSet a{{0, 0}, {0, 1}}, b{{2999, 2998}, {2999, 2999}};
    const HeightDistances d = measure_height(a, b, s);
    const int64_t near = 2999LL * 2999 + 2997LL * 2997, far = 2999LL * 2999 + 2998LL * 2998;
    EXPECT_EQ(d.squared, (std::vector<int64_t>{far, near, near, far}));
    EXPECT_EQ(s.field.bytes_held(), 0u);
    EXPECT_GT(s.nearest.bytes_held(), 0u);
}

}  // namespace
}  // namespace vesk
