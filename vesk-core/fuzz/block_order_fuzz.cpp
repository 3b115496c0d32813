// libFuzzer entry: the block-order search on any blocks, start and options returns a
// permutation that keeps every run of equal group in its place, flips only reversible
// blocks, and costs no more than the order given or the nearest-neighbour walk.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "fuzz_input.hpp"
#include "vesk/passes/block_order.hpp"

using vesk::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk::fuzz::Bytes in(data, size);
    const int64_t x0 = in.any_int(), y0 = in.any_int();
    vesk::BlockOrderOptions opt;
    opt.seed = in.u64();
    opt.max_evals = in.below(4000);
    opt.local_search = in.flip();
    if (in.flip()) {
        opt.step_over_um = std::fabs(in.any_finite());
        opt.step_um = std::fabs(in.any_finite());
    }
    std::vector<vesk::OrderBlock> blocks(in.below(80));
    for (auto& b : blocks) {
        const bool near = in.flip();  // clustered blocks reach the search's short moves
        b.sx = near ? static_cast<int64_t>(in.below(64)) : in.any_int();
        b.sy = near ? static_cast<int64_t>(in.below(64)) : in.any_int();
        b.ex = near ? static_cast<int64_t>(in.below(64)) : in.any_int();
        b.ey = near ? static_cast<int64_t>(in.below(64)) : in.any_int();
        b.reversible = in.flip();
        b.group = static_cast<uint32_t>(in.below(3));
    }
    const vesk::BlockOrderResult r = vesk::order_blocks(x0, y0, blocks, opt);
    const std::size_t n = blocks.size();
    check(r.order.size() == n && r.reversed.size() == n);
    std::vector<uint32_t> seen(r.order);
    std::sort(seen.begin(), seen.end());
    for (std::size_t i = 0; i < n; ++i) check(seen[i] == i);
    for (std::size_t i = 0; i < n; ++i) {
        check(!r.reversed[i] || blocks[r.order[i]].reversible);
        // Runs keep their place: position i holds a block of the run that held position i.
        check(blocks[r.order[i]].group == blocks[i].group);
    }
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && blocks[last].group == blocks[first].group) ++last;
        for (std::size_t i = first; i < last; ++i) check(r.order[i] >= first && r.order[i] < last);
        first = last;
    }
    check(!(r.travel_um > r.travel_original_um) && !(r.travel_um > r.travel_nn_um));
    return 0;
}
