// The incremental cache's per-step cost: one dirty layer refreshed and fingerprinted,
// against the fingerprint from scratch. The plan is a real slicer file (VESK_BENCH_GCODE,
// default the corpus benchy beside the project). Heap allocations per step are counted by
// replacing the global operator new in this binary.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "vesk/frontend/gcode.hpp"
#include "vesk/denote/cache.hpp"
#include "corpus.hpp"
#include "count_allocations.hpp"

using vesk::bench::g_allocations;

namespace {

const vesk::lo::Program* plan() {
    static const vesk::lo::Program* p = [] {
        const char* env = std::getenv("VESK_BENCH_GCODE");
        const std::string path =
            env ? std::string(env) : (vesk::bench::corpus_dir() / "dialect-a-prusaslicer-2.6-benchy.gcode").string();
        std::ifstream in(path, std::ios::binary);
        if (!in) return static_cast<vesk::lo::Program*>(nullptr);
        std::ostringstream s;
        s << in.rdbuf();
        return new vesk::lo::Program(vesk::parse_gcode(s.str()).program);
    }();
    return p;
}

bool ready(benchmark::State& state) {
    if (plan()) return true;
    state.SkipWithError("G-code not found (set VESK_BENCH_GCODE)");
    return false;
}

// One edit's worth of work: a middle layer marked dirty, then the fingerprint.
void BM_RefreshOneDirtyLayer(benchmark::State& state) {
    if (!ready(state)) return;
    const vesk::lo::Program& p = *plan();
    vesk::DenoteCache cache(200);
    cache.fingerprint(p);
    const std::size_t layer = p.layers.size() / 2;
    uint64_t allocations = 0;
    for (auto _ : state) {
        cache.mark_dirty(layer);
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(cache.fingerprint(p));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["layers"] = static_cast<double>(p.layers.size());
    state.counters["cells_in_layer"] = static_cast<double>(cache.layers()[layer].cells.size());
    state.counters["allocs/step"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The same layer rasterised alone: the floor for the step above.
void BM_DenoteOneLayer(benchmark::State& state) {
    if (!ready(state)) return;
    const vesk::lo::Program& p = *plan();
    const std::size_t layer = p.layers.size() / 2;
    uint64_t allocations = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(vesk::denote_layer(p.layers[layer], 200));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.counters["allocs/step"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// A query on a current cache: nothing to rasterise.
void BM_FingerprintCurrent(benchmark::State& state) {
    if (!ready(state)) return;
    const vesk::lo::Program& p = *plan();
    vesk::DenoteCache cache(200);
    cache.fingerprint(p);
    for (auto _ : state) benchmark::DoNotOptimize(cache.fingerprint_hex(p));
}

void BM_MaterialFingerprintFromScratch(benchmark::State& state) {
    if (!ready(state)) return;
    const vesk::lo::Program& p = *plan();
    for (auto _ : state) benchmark::DoNotOptimize(vesk::material_fingerprint(p, 200));
}

BENCHMARK(BM_RefreshOneDirtyLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DenoteOneLayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FingerprintCurrent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaterialFingerprintFromScratch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
