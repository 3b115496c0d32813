/*
 * Exercises the memory budget: what charges it, who waits for room, and what a refused charge
 * says. A Room fixes the limit for its scope, and reservations, budget vectors and cell sets then
 * count against it. The threaded tests step through an atomic `phase`: 1 once the holder has its
 * memory, 2 to let it finish. A failure that can be retried is a Deferred, derived from Exhausted,
 * so the tests use dynamic_cast to tell that a refusal is final. The later tests put denotation,
 * batch verification and the cache under the same limits.
 */
#include "vesk/support/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/denote/cache.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/analysis/verify.hpp"

namespace vesk {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The limit fixed at what is in use now plus `room` (the process holds results of other
// tests and every worker's scratch), probed again afterwards.
struct Room {
    explicit Room(uint64_t room) : limit(budget::used() + room) { budget::testing::fix_limit(limit); }
    ~Room() { budget::testing::fix_limit(0); }
    // An absolute figure rather than an allowance: memory released while the Room lives adds to
    // the room.
    uint64_t limit;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

lo::Toolpath bead(std::vector<Point> pts, int64_t width) {
    lo::Toolpath t;
    t.kind = SegmentKind::extrude(RegionKind::Infill);
    t.path.points = std::move(pts);
    t.width_um = width;
    return t;
}

// `n` layers, each a filled square of side `side` um (beads 400 um wide, 300 apart).
lo::Program squares(std::size_t n, int64_t side) {
    lo::Program p;
    for (std::size_t k = 0; k < n; ++k) {
        // z starts at 200, so the layer with index 3 has z_um 800, the pair the error text is
        // checked for further down.
        lo::Layer layer{static_cast<int64_t>(200 * (k + 1)), {}};
        // Side 800 gives beads at y = 0, 300 and 600; each reaches 200 to both sides, so
        // neighbours overlap by 100 and leave no gap.
        for (int64_t y = 0; y <= side; y += 300) layer.toolpaths.push_back(bead({{0, y}, {side, y}}, 400));
        p.layers.push_back(std::move(layer));
    }
    return p;
}

TEST(Budget, ExhaustedIsAnAllocationFailure) {
    // Handlers for std::bad_alloc catch both types, and a handler for Exhausted catches Deferred
    // too.
    static_assert(std::is_base_of_v<std::bad_alloc, budget::Exhausted>);
    static_assert(std::is_base_of_v<budget::Exhausted, budget::Deferred>);
    const budget::Exhausted e("x needs y");
    // Exceptions may be copied while they are thrown, so the copy has to keep the text.
    const budget::Exhausted copy = e;
    EXPECT_STREQ(copy.what(), "x needs y");
}

TEST(Budget, ContainersChargeWhatTheyHoldAndReleaseIt) {
    const uint64_t before = budget::used();
    {
        budget::Vector<uint64_t> v(1000);
        EXPECT_EQ(budget::used(), before + 8000);
        v.resize(5000);  // the old block is released when the new one is in place
        // Charged by capacity, not size, since growth may allocate more than was asked for.
        EXPECT_EQ(budget::used(), before + v.capacity() * 8);
        CellSet cells(10);
        EXPECT_EQ(budget::used(), before + v.capacity() * 8 + 10 * sizeof(Cell));
        budget::Reservation r(123);
        // resize sets the whole charge: the total becomes 1000, not 1123.
        r.resize(1000);
        EXPECT_EQ(budget::used(), before + v.capacity() * 8 + 10 * sizeof(Cell) + 1000);
        // Moving hands the charge over, so the sum stays as it was and the source holds 0.
        budget::Reservation moved = std::move(r);
        EXPECT_EQ(r.bytes(), 0u);
        EXPECT_EQ(moved.bytes(), 1000u);
    }
    EXPECT_EQ(budget::used(), before);
    EXPECT_LE(budget::used(), budget::peak_used());
}

TEST(Budget, AChargeBeyondTheLimitNamesWhatNeededHowMuchAndTheLimit) {
    const Room room(64 * kMiB);
    // Name, index, z_um and resolution reappear in the message in this order.
    const budget::Subject raster{"the raster of layer", 3, true, 400, 20};
    try {
        // No unit is running that could give memory back, so the charge fails instead of waiting.
        budget::Reservation r(100 * kMiB, &raster);
        FAIL() << "charged past the limit";
    } catch (const budget::Exhausted& e) {
        const std::string m = e.what();
        EXPECT_TRUE(has(m, "the raster of layer 3 (z_um 400) at resolution 20 um needs at least 100.0 MiB of memory"))
            << m;
        EXPECT_TRUE(has(m, "(fixed for testing)")) << m;
        EXPECT_EQ(dynamic_cast<const budget::Deferred*>(&e), nullptr);
    }
    // admit weighs the amount against the limit itself: exactly the limit passes, one byte more
    // does not.
    EXPECT_THROW(budget::admit(raster, room.limit + 1), budget::Exhausted);
    EXPECT_NO_THROW(budget::admit(raster, room.limit));
}

TEST(Budget, AUnitThatWouldFitOnceOthersAreDoneRunsAgainAlone) {
    // Two units of 60 MiB fit one after the other but not together.
    const Room room(100 * kMiB);
    std::atomic<int> phase{0};
    std::thread holder([&] {
        budget::run_unit(budget::Subject{"holder"}, [&] {
            budget::Reservation r(60 * kMiB);
            phase = 1;
            while (phase.load() < 2) std::this_thread::yield();
        });
    });
    while (phase.load() < 1) std::this_thread::yield();
    std::atomic<int> attempts{0};
    std::thread waiter([&] {
        budget::run_unit(budget::Subject{"waiter"}, [&] {
            // Counted before the charge, so the failed attempt is included. The body runs again
            // from the top, so work given to run_unit has to bear repetition.
            ++attempts;
            budget::Reservation r(60 * kMiB);
        });
    });
    while (attempts.load() < 1) std::this_thread::yield();
    // `attempts` rises before the waiter asks for memory. Without the pause the holder could be
    // done first, and a single attempt would succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    phase = 2;
    holder.join();
    waiter.join();
    EXPECT_EQ(attempts.load(), 2);
}

TEST(Budget, AUnitThatCannotFitEvenAloneFailsOnItsFirstAttempt) {
    const Room room(100 * kMiB);
    // Leaves 30 MiB for a unit that needs 40. No other unit is running, so there is nothing to
    // wait for.
    const budget::Reservation kept(70 * kMiB);  // held outside any unit, as results are
    int attempts = 0;
    try {
        budget::run_unit(budget::Subject{"layer", 7, true, 1400, 1}, [&] {
            ++attempts;
            budget::Reservation r(40 * kMiB);
        });
        FAIL() << "fitted";
    } catch (const budget::Exhausted& e) {
        EXPECT_EQ(dynamic_cast<const budget::Deferred*>(&e), nullptr);
        const std::string m = e.what();
        EXPECT_TRUE(has(m, "layer 7 (z_um 1400) at resolution 1 um needs at least 40.0 MiB")) << m;
        EXPECT_TRUE(has(m, "is held by other work")) << m;
    }
    EXPECT_EQ(attempts, 1);
}

TEST(Budget, AWaitingUnitGivesUpOnceWhatOthersKeepLeavesNoRoom) {
    const Room room(100 * kMiB);
    std::atomic<int> phase{0};
    budget::Reservation kept_by_holder;  // what the holder's work keeps after it ends
    std::thread holder([&] {
        budget::run_unit(budget::Subject{"holder"}, [&] {
            budget::Reservation r(50 * kMiB);
            phase = 1;
            while (phase.load() < 2) std::this_thread::yield();
            // The charge outlives the unit, so 50 MiB stay taken. The waiter's 60 can then not
            // fit, and it has to fail rather than wait for ever.
            kept_by_holder = std::move(r);
        });
    });
    while (phase.load() < 1) std::this_thread::yield();
    std::atomic<bool> failed{false};
    std::thread waiter([&] {
        try {
            budget::run_unit(budget::Subject{"waiter"}, [&] { budget::Reservation r(60 * kMiB); });
        } catch (const budget::Exhausted& e) {
            failed = dynamic_cast<const budget::Deferred*>(&e) == nullptr;
        }
    });
    // Lets the waiter reach its charge while the holder still runs. Should it arrive late, it
    // meets the same 50 MiB and fails all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    phase = 2;
    holder.join();
    waiter.join();
    // Read after both joins, when the waiter has certainly stored its verdict.
    EXPECT_TRUE(failed.load());
}

TEST(Budget, ChargesOutsideUnitsWaitWhileUnitsRun) {
    const Room room(100 * kMiB);
    std::atomic<int> phase{0};
    std::thread holder([&] {
        budget::run_unit(budget::Subject{"holder"}, [&] {
            budget::Reservation r(60 * kMiB);
            phase = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        });
    });
    while (phase.load() < 1) std::this_thread::yield();
    // This thread is in no unit. It finds 40 MiB free until the holder's sleep ends and its
    // reservation goes.
    budget::Reservation r(60 * kMiB);  // waits for the holder instead of failing
    EXPECT_EQ(r.bytes(), 60 * kMiB);
    holder.join();
}

TEST(Budget, ParallelLoopsInsideAUnitStayOnTheCallingThread) {
    budget::run_unit(budget::Subject{"unit"}, [&] {
        const auto me = std::this_thread::get_id();
        std::atomic<int> elsewhere{0};
        // The comparison adds 0 or 1, so the sum counts the indices that ran on another thread.
        pool::for_each_index(256, [&](std::size_t) { elsewhere += std::this_thread::get_id() != me; });
        EXPECT_EQ(elsewhere.load(), 0);
    });
    EXPECT_FALSE(budget::in_unit());
}

TEST(Budget, LayersDenotedAtOnceWaitForRoomAndGiveTheSameCells) {
    // 24 layers of some 10 MiB of cells each at 1 um: with room for a few at a time, the
    // batch still verifies (each candidate layer is dropped when compared), whatever the
    // number of workers, and the charges never pass the limit.
    const lo::Program p = squares(24, 800);
    const Occupancy want = denote(p, 1);
    uint64_t one_layer = 0;
    for (const auto& l : want) one_layer = std::max<uint64_t>(one_layer, l.cells.capacity() * sizeof(Cell));
    // Guards the premise: with small layers the limit below would not make anything wait.
    ASSERT_GT(one_layer, 8 * kMiB);
    const std::vector<lo::Program> batch(3, p);
    {
        // Room for the reference and four layers more, beside the eighth of the budget that
        // the workers' retained scratch may hold (left charged by earlier tests in this process).
        const Room room((24 * one_layer + 4 * one_layer) * 8 / 7);
        // Forgets the peaks of earlier tests, which ran under other limits.
        budget::reset_peak();
        const std::vector<bool> v = verify_batch(batch, p, 1);
        EXPECT_EQ(v, std::vector<bool>(3, true));
        EXPECT_LE(budget::peak_used(), room.limit);
        EXPECT_EQ(denote(p, 1), want);  // the plan's own layers, held, fit as well
    }
}

TEST(Budget, ALayerThatCannotFitIsNamed) {
    lo::Program p = squares(5, 800);
    {
        const Room room(4 * kMiB);
        // The unary plus turns each lambda into a plain function pointer, so that three different
        // lambdas fit in one initialiser list.
        for (auto call : {+[](const lo::Program& q) { (void)denote(q, 1); },
                          +[](const lo::Program& q) { (void)denote_deposit(q, 1); },
                          +[](const lo::Program& q) { (void)material_fingerprint(q, 1); }}) {
            try {
                call(p);
                // Records the failure without returning, so the remaining calls still get their
                // turn.
                ADD_FAILURE() << "fitted";
            } catch (const budget::Exhausted& e) {
                const std::string m = e.what();
                EXPECT_TRUE(has(m, "at resolution 1 um needs at least")) << m;
                EXPECT_TRUE(has(m, "layer ")) << m;
            }
        }
    }
    // A lower bound past the limit fails before any work, naming the layer by position.
    const Room room(64 * kMiB);
    // About 200,000 * 2000 = 400 million cells at 1 um, of two 64-bit indices each: over 6 GB
    // against 64 MiB.
    p.layers[3].toolpaths.push_back(bead({{0, 0}, {200'000, 0}}, 2000));
    try {
        (void)denote(p, 1);
        FAIL() << "fitted";
    } catch (const budget::Exhausted& e) {
        EXPECT_TRUE(has(e.what(), "layer 3 (z_um 800) at resolution 1 um needs at least")) << e.what();
    }
}

TEST(Budget, ACacheRefreshThatFailsLeavesTheCacheUsable) {
    const lo::Program p = squares(6, 800);
    const U128 want = material_fingerprint(p, 1);
    DenoteCache cache(1);
    {
        // The refresh fails inside this scope; the limit is lifted before the cache is asked
        // again.
        const Room room(2 * kMiB);
        EXPECT_THROW((void)cache.fingerprint(p), budget::Exhausted);
    }
    // Whatever the failed refresh left behind, the next one must match a fingerprint computed
    // without a cache.
    EXPECT_EQ(cache.fingerprint(p), want);
}

}  // namespace
}  // namespace vesk
