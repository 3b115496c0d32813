// diff_gcode split into its phases: parsing, denotation (union by height) and counting,
// each measured alone, then denotation and counting fused as diff runs them.
// Inputs are two G-code files named by VESK_DIFF_A and VESK_DIFF_B (bench/diff_bench.py
// makes them from corpus layers); the resolution is VESK_DIFF_RES (default 200).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vesk/analysis/diff.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/support/pool.hpp"

#include "corpus.hpp"
#include "skip.hpp"

namespace {

using vesk::bench::read_env_file;

// The environment is consulted on each call, so the occupancies built once in Inputs and the later
// timed calls agree only while the variable stays unchanged during the run.
int64_t resolution() {
    const char* r = std::getenv("VESK_DIFF_RES");
    return r ? std::strtoll(r, nullptr, 10) : 200;
}

// Holds the result of each phase, so that a benchmark can time one phase on input prepared by the
// phases before it.
struct Inputs {
    std::string text_a, text_b;
    vesk::lo::Program plan_a, plan_b;
    vesk::HeightOccupancy occ_a, occ_b;
    // Stays empty when both files were read; otherwise it carries the message that ready() hands
    // on.
    std::string error;

    Inputs() {
        try {
            text_a = read_env_file("VESK_DIFF_A");
            text_b = read_env_file("VESK_DIFF_B");
        } catch (const std::exception& e) {
            // Catching here lets the constructor finish, so the static in inputs() keeps the
            // message and the reads are not tried again by the next benchmark. The plans and
            // occupancies stay empty.
            error = e.what();
            return;
        }
        plan_a = vesk::parse_gcode(text_a).program;
        plan_b = vesk::parse_gcode(text_b).program;
        occ_a = vesk::occupancy_by_height(plan_a, resolution());
        occ_b = vesk::occupancy_by_height(plan_b, resolution());
    }
};

// Loads on the first call and returns the same object afterwards. Each benchmark reaches it
// through ready() before its loop, which keeps the loading out of the measured time.
const Inputs& inputs() {
    static const Inputs in;
    return in;
}

// Sums over heights, so the same cell present at two heights counts twice: sets of 3 and 5 cells
// give 8.
std::size_t cell_count(const vesk::HeightOccupancy& h) {
    std::size_t n = 0;
    for (const auto& [z, cells] : h) n += cells.size();
    return n;
}

bool ready(benchmark::State& state) { return vesk::bench::inputs_ready(state, inputs().error); }

void BM_Parse(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::parse_gcode(in.text_a));
        benchmark::DoNotOptimize(vesk::parse_gcode(in.text_b));
    }
    // One iteration parses both texts, so texts of 2 MB and 3 MB over 10 iterations report 50 MB
    // processed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.text_a.size() + in.text_b.size()));
}

void BM_Denote(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::occupancy_by_height(in.plan_a, resolution()));
        benchmark::DoNotOptimize(vesk::occupancy_by_height(in.plan_b, resolution()));
    }
    state.counters["cells"] = static_cast<double>(cell_count(in.occ_a) + cell_count(in.occ_b));
    // The rate multiplies the cells of one iteration by the iteration count and divides by the
    // elapsed time: 1000 cells, 10 iterations and 2 s give 5000 cells/s.
    state.counters["cells/s"] = benchmark::Counter(
        static_cast<double>(cell_count(in.occ_a) + cell_count(in.occ_b)), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = static_cast<double>(vesk::pool::concurrency());
}

void BM_Count(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(vesk::diff(in.occ_a, in.occ_b, resolution()));
    state.counters["cells/s"] = benchmark::Counter(
        static_cast<double>(cell_count(in.occ_a) + cell_count(in.occ_b)), benchmark::Counter::kIsIterationInvariantRate);
}

// The same counts with the standard set algorithms, for comparison with the single walk.
struct CountingIterator {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;
    // A pointer, because the algorithms take and copy the iterator by value; every copy must add
    // to the caller's counter.
    std::size_t* n;
    CountingIterator& operator*() { return *this; }
    // Writing through the iterator lands here, since operator* returns the iterator itself. The
    // cell is dropped and only the count grows; the increments do nothing, so each output counts
    // once.
    CountingIterator& operator=(const vesk::Cell&) {
        ++*n;
        return *this;
    }
    CountingIterator& operator++() { return *this; }
    CountingIterator operator++(int) { return *this; }
};

void BM_CountStdSetAlgorithms(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    static const vesk::CellSet empty;
    for (auto _ : state) {
        std::size_t only_a = 0, only_b = 0, shared = 0;
        // Set algorithms need both ranges sorted alike. With heights 200 and 400 in A and 400 and
        // 600 in B, this loop handles 200 (all only_a) and 400; the loop below adds 600 to only_b.
        for (const auto& [z, a] : in.occ_a) {
            const auto it = in.occ_b.find(z);
            const vesk::CellSet& b = it == in.occ_b.end() ? empty : it->second;
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), CountingIterator{&only_a});
            std::set_difference(b.begin(), b.end(), a.begin(), a.end(), CountingIterator{&only_b});
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), CountingIterator{&shared});
        }
        for (const auto& [z, b] : in.occ_b)
            if (!in.occ_a.count(z)) only_b += b.size();
        // The sum depends on all three counters, so the compiler cannot discard any of the passes.
        benchmark::DoNotOptimize(only_a + only_b + shared);
    }
}

// Denotation and counting fused, height by height, as diff_gcode runs them.
void BM_DiffPlans(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(vesk::diff(in.plan_a, in.plan_b, resolution()));
}

void BM_DiffGcodeTotal(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) {
        // Parsing starts from text already in memory, so file reading is excluded while writing
        // the JSON report is included.
        const vesk::lo::Program a = vesk::parse_gcode(in.text_a).program;
        const vesk::lo::Program b = vesk::parse_gcode(in.text_b).program;
        benchmark::DoNotOptimize(vesk::diff_report_to_json(vesk::diff(a, b, resolution())));
    }
}

// Wall-clock time is used because the default CPU time covers the main thread only and would miss
// work done on pool threads.
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denote)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountStdSetAlgorithms)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffPlans)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiffGcodeTotal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
