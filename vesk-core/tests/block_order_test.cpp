/*
 * Runs order_blocks on random and hand-placed blocks and checks properties of the result, mostly
 * through expect_valid, which recomputes them from the input. Blocks of one group lie next to each
 * other in the input, and a result may rearrange them only within that run. A result reports the
 * travel of the given order, of the nearest-neighbour walk and of the final order; the tests
 * compare these with one another and with block_travel. Switching local_search off leaves the walk
 * alone, which makes the gain of the search measurable.
 */
#include "vesk/passes/block_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace vesk {
namespace {

// Blocks start inside a square of side `span` and end at most 3000 away on each axis; about three
// in four are reversible. The same seed gives the same blocks.
std::vector<OrderBlock> random_blocks(uint32_t n, uint32_t seed, uint32_t groups = 1, int64_t span = 200'000) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> pos(0, span), off(-3000, 3000);
    std::vector<OrderBlock> out;
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t sx = pos(rng), sy = pos(rng);
        // Braced initialisers are evaluated left to right, which fixes the order of the random
        // draws. The group i * groups / n rises in equal steps: with 2000 blocks and 4 groups,
        // index 499 is in group 0 and 500 in group 1.
        out.push_back({sx, sy, sx + off(rng), sy + off(rng), (rng() & 3) != 0,
                       static_cast<uint32_t>(uint64_t{i} * groups / n)});
    }
    return out;
}

// The properties every result has: a permutation that keeps runs in place, orientation only
// where allowed, the travel it reports, never worse than the given order or the walk.
void expect_valid(int64_t x0, int64_t y0, const std::vector<OrderBlock>& blocks, const BlockOrderResult& r) {
    const std::size_t n = blocks.size();
    // The sizes come first because the loops below index both vectors. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_EQ(r.order.size(), n);
    ASSERT_EQ(r.reversed.size(), n);
    // Sorted, a permutation reads 0, 1, 2, ..., so a missing index and a repeated one both show.
    std::vector<uint32_t> sorted = r.order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
    // Position i holds a block of the run that covers index i.
    for (std::size_t first = 0, last = 0; first < n; first = last) {
        while (last < n && blocks[last].group == blocks[first].group) ++last;
        for (std::size_t i = first; i < last; ++i) {
            ASSERT_GE(r.order[i], first);
            ASSERT_LT(r.order[i], last);
            // `reversed` goes by position in the result, not by block: reversed[i] speaks of block
            // order[i].
            if (r.reversed[i]) {
                ASSERT_TRUE(blocks[r.order[i]].reversible);
            }
        }
    }
    const double t = block_travel(x0, y0, blocks, r.order, r.reversed);
    // Compared exactly, so the reported travel has to be summed as block_travel sums it; adding up
    // the search's gains could differ in the last bits.
    EXPECT_EQ(t, r.travel_um);
    std::vector<uint32_t> given(n);
    std::iota(given.begin(), given.end(), 0u);
    // The given order is measured with no block turned round.
    EXPECT_EQ(block_travel(x0, y0, blocks, given, {}), r.travel_original_um);
    EXPECT_LE(r.travel_um, r.travel_original_um);
    EXPECT_LE(r.travel_um, r.travel_nn_um);
}

TEST(BlockOrder, EmptyAndOne) {
    const BlockOrderResult e = order_blocks(0, 0, {}, {});
    EXPECT_TRUE(e.order.empty());
    EXPECT_EQ(e.travel_um, 0.0);
    // From the origin the end (3, 4) is 5 away and the start (10, 10) about 14, so the block is
    // entered at its end. Its own length does not count as travel.
    const std::vector<OrderBlock> one{{10, 10, 3, 4, true, 0}};
    const BlockOrderResult r = order_blocks(0, 0, one, {});
    EXPECT_EQ(r.order, std::vector<uint32_t>{0});
    EXPECT_EQ(r.reversed, std::vector<uint8_t>{1});
    EXPECT_EQ(r.travel_um, 5.0);
}

TEST(BlockOrder, NearestNeighbourWalksRunsInOrder) {
    const std::vector<OrderBlock> blocks{
        {100, 0, 110, 0, false, 0}, {10, 0, 20, 0, false, 0}, {0, 0, 5, 0, true, 1}, {30, 0, 25, 0, true, 1}};
    BlockOrderOptions opt;
    opt.local_search = false;
    const BlockOrderResult r = order_blocks(0, 0, blocks, opt);
    // Run 0: 1 then 0 (ends at 110); run 1: from 110 the nearer entry is block 3's start (30).
    EXPECT_EQ(r.order, (std::vector<uint32_t>{1, 0, 3, 2}));
    // Block 3 is left at 25; from there block 2's end at 5 is 20 away and its start at 0 is 25, so
    // the block in the last position is reversed.
    EXPECT_EQ(r.reversed, (std::vector<uint8_t>{0, 0, 0, 1}));
    expect_valid(0, 0, blocks, r);
}

TEST(BlockOrder, AllAtOnePointAndHugeCoordinates) {
    // All distances tie at zero and the blocks span no area, which would trip a search that
    // divides by the extent or rescans equal candidates.
    std::vector<OrderBlock> same(50'000, OrderBlock{7, 7, 7, 7, true, 0});
    for (bool search : {false, true}) {
        BlockOrderOptions opt;
        opt.local_search = search;
        const BlockOrderResult r = order_blocks(7, 7, same, opt);
        EXPECT_EQ(r.travel_um, 0.0);
        expect_valid(7, 7, same, r);
    }
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    // Here kMax - kMin does not fit in int64_t, so coordinate differences cannot be taken in that
    // type.
    const std::vector<OrderBlock> huge{{kMax, kMin, kMin, kMax, true, 0}, {kMin, kMin, kMax, kMax, false, 0},
                                       {0, 0, kMax, 0, true, 0}, {(int64_t{1} << 51) - 1, 0, 0, 0, true, 0}};
    const BlockOrderResult r = order_blocks(kMin, kMax, huge, {});
    // Spans near 2^64 square to about 2^128, well inside the range of a double.
    EXPECT_TRUE(std::isfinite(r.travel_um));
    expect_valid(kMin, kMax, huge, r);
}

TEST(BlockOrder, RandomRunsValidAndDeterministic) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
        const std::vector<OrderBlock> blocks = random_blocks(2000, seed, 1 + seed);
        BlockOrderOptions opt;
        opt.seed = seed;
        const BlockOrderResult a = order_blocks(0, 0, blocks, opt);
        const BlockOrderResult b = order_blocks(0, 0, blocks, opt);
        expect_valid(0, 0, blocks, a);
        EXPECT_EQ(a.order, b.order);
        EXPECT_EQ(a.reversed, b.reversed);
        // Random neighbours in the given order lie about half the square's side apart on average,
        // so a walk to near blocks must come out far shorter.
        EXPECT_LT(a.travel_nn_um, 0.3 * a.travel_original_um);
    }
}


TEST(BlockOrder, SearchShortensTheWalk) {
    // A row the walk follows to its end, passing by one block just off it that it then has
    // to come back for; the search puts that block where the walk passed it.
    std::vector<OrderBlock> blocks;
    // Blocks of 500 with gaps of 500 between them, entered from the left.
    for (int64_t x = 1; x <= 10; ++x) blocks.push_back({x * 1000, 0, x * 1000 + 500, 0, false, 0});
    // From (5500, 0) this block is about 1031 away and the next one in the row 500, so the walk
    // passes it. Going back from the row's end costs about 4854; a detour in passing adds about
    // 1562.
    blocks.push_back({5750, 1000, 6250, 1000, false, 0});
    BlockOrderOptions nn_only;
    nn_only.local_search = false;
    const BlockOrderResult walk = order_blocks(0, 0, blocks, nn_only);
    const BlockOrderResult r = order_blocks(0, 0, blocks, {});
    expect_valid(0, 0, blocks, walk);
    expect_valid(0, 0, blocks, r);
    EXPECT_EQ(walk.order.back(), 10u);
    EXPECT_EQ(r.travel_nn_um, walk.travel_um);
    EXPECT_LT(r.travel_um, walk.travel_um);
    // Five row blocks, 0 to 4, come before the stray one.
    EXPECT_EQ(std::find(r.order.begin(), r.order.end(), 10u) - r.order.begin(), 5);
}

TEST(BlockOrder, RunsLongerThanOnePieceStayValidAndGetShorter) {
    const std::vector<OrderBlock> blocks = random_blocks(40'000, 9, 1, 300'000);
    BlockOrderOptions opt;
    opt.seed = 3;
    const BlockOrderResult r = order_blocks(-5, -5, blocks, opt);
    expect_valid(-5, -5, blocks, r);
    // The search has to gain at least 3 % on the walk, even where it works piece by piece.
    EXPECT_LT(r.travel_um, 0.97 * r.travel_nn_um);
}

TEST(BlockOrder, BlocksThatAreNotReversibleStayForward) {
    std::vector<OrderBlock> blocks = random_blocks(3000, 4);
    // Pins the even indices forward; the odd ones keep their random flag, so both kinds are mixed
    // in one run.
    for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reversible = false;
    const BlockOrderResult r = order_blocks(0, 0, blocks, {});
    expect_valid(0, 0, blocks, r);  // checks each reversed block may be
    for (auto& b : blocks) b.reversible = false;
    const BlockOrderResult fixed = order_blocks(0, 0, blocks, {});
    expect_valid(0, 0, blocks, fixed);
    EXPECT_TRUE(std::all_of(fixed.reversed.begin(), fixed.reversed.end(), [](uint8_t v) { return v == 0; }));
}

TEST(BlockOrder, WorkBoundIsDeterministicAndMoreWorkIsNoWorse) {
    // One run, one piece: a larger bound continues the same search, which keeps only what
    // shortens the whole.
    const std::vector<OrderBlock> blocks = random_blocks(5000, 11, 1);
    // Infinity lets the first bound pass; after that each travel is the ceiling for the next.
    double previous = std::numeric_limits<double>::infinity();
    for (uint64_t evals : {1ull, 1000ull, 100'000ull, 3'000'000ull}) {
        BlockOrderOptions opt;
        opt.max_evals = evals;
        const BlockOrderResult a = order_blocks(0, 0, blocks, opt);
        const BlockOrderResult b = order_blocks(0, 0, blocks, opt);
        expect_valid(0, 0, blocks, a);
        EXPECT_EQ(a.order, b.order);
        EXPECT_EQ(a.reversed, b.reversed);
        EXPECT_LE(a.travel_um, previous);
        previous = a.travel_um;
    }
}

TEST(BlockOrder, WallClockCapStillGivesAValidOrder) {
    const std::vector<OrderBlock> blocks = random_blocks(20'000, 12);
    BlockOrderOptions opt;
    // A microsecond runs out almost at once. Where a clock cuts the search varies from run to run,
    // so the order is checked for validity and not for a particular result.
    opt.budget_s = 1e-6;
    expect_valid(0, 0, blocks, order_blocks(0, 0, blocks, opt));
}

TEST(BlockOrder, GivenOrderWinsWhenItIsBest) {
    // A serpentine from the start: the walk from (0, 0) would do as well at best.
    std::vector<OrderBlock> blocks;
    for (int64_t y = 0; y < 20; ++y)
        blocks.push_back(y % 2 ? OrderBlock{1000, y * 100, 0, y * 100, false, 0}
                               : OrderBlock{0, y * 100, 1000, y * 100, false, 0});
    const BlockOrderResult r = order_blocks(0, 0, blocks, {});
    expect_valid(0, 0, blocks, r);
    // The 19 moves between rows are 100 each, 1900 in all, and the result must not exceed that.
    EXPECT_EQ(r.travel_um, r.travel_original_um);
}

}  // namespace
}  // namespace vesk
