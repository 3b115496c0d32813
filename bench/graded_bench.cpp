// graded_diff_gcode split into its phases: parsing, denotation (union by height), and the
// distance fields with the measurement, each measured alone; then graded as it runs
// (denotation and fields fused, height by height on the pool) and the whole pipeline.
// Inputs are two G-code files named by VESK_GRADED_A and VESK_GRADED_B
// (bench/graded_bench.py makes them); the resolution is VESK_GRADED_RES (default 200).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/analysis/diff.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/analysis/graded.hpp"
#include "vesk/support/pool.hpp"

#include "corpus.hpp"
#include "skip.hpp"

namespace {

using vesk::bench::read_env_file;

// Without the variable the resolution is 200. Text that does not start with a number makes strtoll
// give 0, and that value also goes through effective_resolution. The variable is read again at
// each call, including the calls made inside the timed loops.
int64_t resolution() {
    const char* r = std::getenv("VESK_GRADED_RES");
    return vesk::effective_resolution(r ? std::strtoll(r, nullptr, 10) : 200);
}

// Holds the output of each phase so that the next one can be timed alone: texts for parsing, plans
// for denotation, cell sets for the distance fields. If either file cannot be read, error is set
// and the plans and cell vectors stay empty, so a benchmark has to pass ready() before using them.
struct Inputs {
    std::string text_a, text_b;
    vesk::lo::Program plan_a, plan_b;
    // Both vectors get one entry for each height group, so index k names the same height in
    // cells_a and cells_b.
    std::vector<vesk::CellSet> cells_a, cells_b;  // per height
    uint64_t largest_box = 0, box_cells = 0, measured = 0;
    std::string error;

    Inputs() {
        try {
            text_a = read_env_file("VESK_GRADED_A");
            text_b = read_env_file("VESK_GRADED_B");
        } catch (const std::exception& e) {
            error = e.what();
            return;
        }
        plan_a = vesk::parse_gcode(text_a).program;
        plan_b = vesk::parse_gcode(text_b).program;
        const vesk::HeightGroups g(plan_a, plan_b);
        for (std::size_t k = 0; k < g.size(); ++k) {
            cells_a.push_back(g.cells_a(k, resolution()));
            cells_b.push_back(g.cells_b(k, resolution()));
            vesk::CellBox box;
            // Each cell joins as a box of one cell, so the result bounds both plans' cells
            // together. Cells (2, 5) and (4, 3) give i from 2 to 4 and j from 3 to 5.
            for (const auto* s : {&cells_a.back(), &cells_b.back()})
                for (const vesk::Cell& c : *s) box.unite({c.i, c.i, c.j, c.j});
            // Heights with cells in just one plan stay out of the totals, but their entries remain
            // in the vectors to keep the indices aligned.
            if (!cells_a.back().empty() && !cells_b.back().empty()) {
                largest_box = std::max(largest_box, box.area());
                box_cells += box.area();
                ++measured;
            }
        }
    }
};

// The static is built on the first call and shared by the benchmarks after that, so reading,
// parsing and denoting the files happens once per process.
const Inputs& inputs() {
    static const Inputs in;
    return in;
}

// Calling this first also forces the load to happen before the timed loop starts.
bool ready(benchmark::State& state) { return vesk::bench::inputs_ready(state, inputs().error); }

void BM_Parse(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    // One iteration parses both files, so the time is their sum.
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::parse_gcode(in.text_a));
        benchmark::DoNotOptimize(vesk::parse_gcode(in.text_b));
    }
}

// Both plans' cells per height, heights in parallel, as graded denotes them.
void BM_Denote(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    // The grouping by height is done once, outside the timed loop, and is therefore not part of
    // the result.
    const vesk::HeightGroups g(in.plan_a, in.plan_b);
    for (auto _ : state) {
        auto sizes = vesk::pool::map<std::size_t>(g.size(), [&](std::size_t k) {
            // Only the two sizes leave the task. The cell sets are temporaries freed inside it, so
            // their release is timed too.
            return g.cells_a(k, resolution()).size() + g.cells_b(k, resolution()).size();
        });
        benchmark::DoNotOptimize(sizes);
    }
    state.counters["threads"] = static_cast<double>(vesk::pool::concurrency());
}

// Distance fields and measurement on ready cell sets, heights in parallel.
void BM_Fields(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) {
        auto n = vesk::pool::map<std::size_t>(in.cells_a.size(), [&](std::size_t k) {
            // Each thread keeps its own scratch across heights and iterations. A single one shared
            // by the parallel tasks would be written by several threads at once.
            thread_local vesk::HeightScratch scratch;
            return vesk::measure_height(in.cells_a[k], in.cells_b[k], scratch).squared.size();
        });
        benchmark::DoNotOptimize(n);
    }
    state.counters["heights_measured"] = static_cast<double>(in.measured);
    state.counters["largest_box"] = static_cast<double>(in.largest_box);
    state.counters["box_Mcells"] = static_cast<double>(in.box_cells) / 1e6;
}

// The same on one thread: the fields' own rate.
void BM_FieldsOneThread(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    // One scratch serves the whole run, so buffers it has already grown can be reused from one
    // height to the next.
    vesk::HeightScratch scratch;
    for (auto _ : state)
        for (std::size_t k = 0; k < in.cells_a.size(); ++k)
            benchmark::DoNotOptimize(vesk::measure_height(in.cells_a[k], in.cells_b[k], scratch));
    // The total is for one iteration, and the flag scales it by the iteration count before
    // dividing by time: 3,000,000 box cells at 0.5 s per iteration show as 6,000,000 per second.
    state.counters["box_cells/s"] = benchmark::Counter(static_cast<double>(in.box_cells),
                                                       benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GradedPlans(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    // Starts from the parsed plans and leaves the stored cell sets unused, so denotation is part
    // of the time.
    for (auto _ : state) benchmark::DoNotOptimize(vesk::graded(in.plan_a, in.plan_b, resolution()));
}

void BM_GradedGcodeTotal(benchmark::State& state) {
    if (!ready(state)) return;
    const Inputs& in = inputs();
    for (auto _ : state) {
        const vesk::lo::Program a = vesk::parse_gcode(in.text_a).program;
        const vesk::lo::Program b = vesk::parse_gcode(in.text_b).program;
        benchmark::DoNotOptimize(vesk::graded_report_to_json(vesk::graded(a, b, resolution())));
    }
}

// Wall time is reported because pool work can run on other threads, which the main thread's CPU
// time would not show.
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Denote)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Fields)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FieldsOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GradedPlans)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GradedGcodeTotal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
