// One optimisation step at core level (pick an action by seed through the index, apply it,
// mark the touched layer, refresh the cache and fold the fingerprint) against rasterising the
// touched layer alone, on a real sliced part.
//
// Run: build-*/handle_step_bench [--benchmark_min_time=2]   (VESK_GCODE=file.gcode to choose)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/denote/cache.hpp"
#include "vesk/passes/actions.hpp"

namespace {

const vesk::lo::Program& corpus_plan() {
    static vesk::lo::Program plan = [] {
        const char* env = std::getenv("VESK_GCODE");
        std::string path = env ? env
                               : std::string(VESK_SOURCE_DIR) +
                                     "/../shared/corpus/gcode/dialect-a-prusaslicer-2.6-benchy.gcode";
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return vesk::parse_gcode(ss.str()).program;
    }();
    return plan;
}

constexpr uint64_t kMul = 2654435761ULL;

void BM_Step(benchmark::State& state) {
    vesk::lo::Program plan = corpus_plan();
    vesk::DenoteCache cache(200);
    vesk::ActionIndex index;
    index.rebuild(plan);
    cache.fingerprint(plan);
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t n = index.count();
        auto r = index.apply_at(plan, (i++ * kMul) % n);
        for (uint64_t layer : r.touched()) cache.mark_dirty(layer);
        benchmark::DoNotOptimize(cache.fingerprint(plan));
    }
    state.counters["layers"] = static_cast<double>(plan.layers.size());
    state.counters["actions"] = static_cast<double>(index.count());
}
BENCHMARK(BM_Step);

// The layers the step sequence touches, rasterised alone in the same order.
void BM_DenoteTouchedLayer(benchmark::State& state) {
    vesk::lo::Program plan = corpus_plan();
    vesk::ActionIndex index;
    index.rebuild(plan);
    std::vector<std::size_t> touched;
    for (uint64_t i = 0; i < 4096; ++i) {
        auto r = index.apply_at(plan, (i * kMul) % index.count());
        for (uint64_t layer : r.touched()) touched.push_back(layer);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::denote_layer(plan.layers[touched[k++ % touched.size()]], 200));
    }
}
BENCHMARK(BM_DenoteTouchedLayer);

void BM_ActionCount(benchmark::State& state) {
    vesk::lo::Program plan = corpus_plan();
    vesk::ActionIndex index;
    index.rebuild(plan);
    for (auto _ : state) benchmark::DoNotOptimize(index.count());
}
BENCHMARK(BM_ActionCount);

void BM_FreshCount(benchmark::State& state) {
    const vesk::lo::Program& plan = corpus_plan();
    for (auto _ : state) benchmark::DoNotOptimize(vesk::count_actions(plan));
}
BENCHMARK(BM_FreshCount);

}  // namespace

BENCHMARK_MAIN();
