// Block-order optimiser: reorders blocks of extruding moves (each a fixed piece of work with a
// start and an end point) to shorten the travel between them, optionally entering a block at
// its end. A pure function of its input: nothing here knows G-code or plans.
//
// Blocks move only within a maximal run of consecutive blocks of equal group, and the runs
// keep their order, so whatever a group stands for (a role, a temperature, a tool) is printed
// in the order given. Within a run: a nearest-neighbour walk from the current position (or the
// given order where that is shorter), then a local search (segment reversal, moving a chain of
// 1-3 blocks, flipping one) over neighbour lists, then random swaps of short neighbouring
// stretches kept only where they lead to a shorter whole, all bounded by a deterministic count
// of evaluated moves. Runs of at most 8 blocks get their shortest order outright.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace vesk {

struct OrderBlock {
    int64_t sx, sy;      // where the block starts (µm)
    int64_t ex, ey;      // where it ends as written
    bool reversible;     // may be printed from end to start
    uint32_t group;      // blocks move only within a maximal run of consecutive blocks of equal
                         // group; the runs keep their order (roles, temperature changes...)
};

struct BlockOrderOptions {
    uint64_t seed = 0;
    uint64_t max_evals = 0;    // deterministic work bound for the local search (0: a default scaled with n)
    double budget_s = 0.0;     // optional wall-clock cap on the search per call (0: none; when set,
                               // the result may depend on the machine's speed and load)
    bool local_search = true;  // false: nearest neighbour only
    // With step_um > 0, a link longer than step_over_um costs step_um more (µm): what a travel
    // that must retract costs beyond its length (at most 1e18 µm counts). The nearest-neighbour
    // walk stays geometric.
    double step_over_um = 0.0;
    double step_um = 0.0;
};

struct BlockOrderResult {
    std::vector<uint32_t> order;    // permutation of block indices
    std::vector<uint8_t> reversed;  // per position in `order`
    // Costs (the travel, plus the steps when step_um > 0):
    double travel_original_um;      // the given order, as written
    double travel_nn_um;            // after the nearest-neighbour start
    double travel_um;               // after the search; never above either of the others
};

// Travel of visiting `blocks` in `order` (oriented by `reversed`) from (x0, y0): the sum of
// the Euclidean distances from the start to the first block's entry and from each block's exit
// to the next one's entry, added in visiting order.
double block_travel(int64_t x0, int64_t y0, std::span<const OrderBlock> blocks,
                    std::span<const uint32_t> order, std::span<const uint8_t> reversed);

// Never worse than the given order (which it returns when nothing shorter was found).
// Deterministic for a seed and max_evals when budget_s is 0. Any int64 coordinates are accepted
// (distances are taken in double precision). Throws std::length_error beyond 2^32 - 2 blocks
// and std::bad_alloc when memory runs out; cannot fail otherwise.
BlockOrderResult order_blocks(int64_t x0, int64_t y0, std::span<const OrderBlock> blocks,
                              const BlockOrderOptions& opt);

}  // namespace vesk
