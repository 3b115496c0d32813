// Edit actions in the hot loop: counting and applying a sampled action through the
// per-layer index against a fresh enumeration of the plan, with allocations per step.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>

#include "vesk/passes/actions.hpp"

// Counting global allocator: every operator new of this binary goes through here.
static std::atomic<uint64_t> g_allocs{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace vesk;

// A sliced-looking plan: per layer a few closed perimeters (even coordinates: every edge
// splittable, every vertex a seam candidate), infill strokes with odd lengths (only
// reversals and swaps) and travels, about 10^5 actions in all.
lo::Program make_plan(int layers) {
    std::mt19937_64 rng(42);
    lo::Program p;
    for (int L = 0; L < layers; ++L) {
        lo::Layer layer{200 * (L + 1), {}};
        for (int ring = 0; ring < 4; ++ring) {
            lo::Toolpath t;
            t.kind = SegmentKind::extrude(RegionKind::Perimeter);
            t.width_um = 450;
            const int64_t r = 20000 + 2000 * ring;
            for (int k = 0; k < 32; ++k) {
                // Octagon-ish ring with jitter; coordinates kept even.
                const int64_t x = ((k % 8) < 4 ? r : -r) + 2 * static_cast<int64_t>(rng() % 50);
                const int64_t y = (((k + 2) % 8) < 4 ? r : -r) + 2 * static_cast<int64_t>(k * 97 % 400);
                t.path.points.push_back({x, y});
            }
            t.path.points.push_back(t.path.points.front());
            layer.toolpaths.push_back(std::move(t));
        }
        for (int k = 0; k < 24; ++k) {
            lo::Toolpath t;
            t.kind = k % 3 == 0 ? SegmentKind::travel() : SegmentKind::extrude(RegionKind::Infill);
            t.width_um = 450;
            const int64_t y = -18000 + 1501 * k;
            t.path.points = {{-18001, y}, {18000, y + 1}, {18000, y + 1502}};
            layer.toolpaths.push_back(std::move(t));
        }
        p.layers.push_back(std::move(layer));
    }
    return p;
}

constexpr int kLayers = 350;

const lo::Program& base_plan() {
    static const lo::Program p = make_plan(kLayers);
    return p;
}

void report(benchmark::State& state, uint64_t allocs, uint64_t actions) {
    state.counters["allocs_per_step"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    state.counters["actions"] = static_cast<double>(actions);
    state.counters["layers"] = kLayers;
}

void BM_CountFresh(benchmark::State& state) {
    const lo::Program& p = base_plan();
    const uint64_t a0 = g_allocs.load();
    uint64_t n = 0;
    for (auto _ : state) {
        n = count_actions(p);
        benchmark::DoNotOptimize(n);
    }
    report(state, g_allocs.load() - a0, n);
}
BENCHMARK(BM_CountFresh);

void BM_CountIndex(benchmark::State& state) {
    const lo::Program& p = base_plan();
    ActionIndex idx;
    idx.ensure(p);
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        idx.ensure(p);
        benchmark::DoNotOptimize(idx.count());
    }
    report(state, g_allocs.load() - a0, idx.count());
}
BENCHMARK(BM_CountIndex);

void BM_IndexRebuild(benchmark::State& state) {
    const lo::Program& p = base_plan();
    ActionIndex idx;
    for (auto _ : state) {
        idx.rebuild(p);
        benchmark::DoNotOptimize(idx.count());
    }
    report(state, 0, idx.count());
}
BENCHMARK(BM_IndexRebuild);

// The plan evolves under the edits (splits add points, merges remove them), as in a real
// loop; each benchmark starts from its own copy of the same plan and seeds.
void BM_ApplySampledIndex(benchmark::State& state) {
    lo::Program p = base_plan();
    ActionIndex idx;
    idx.ensure(p);
    std::mt19937_64 seeds(7);
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        const uint64_t n = idx.count();
        if (n == 0) continue;
        ApplyResult r = idx.apply_at(p, seeds() % n);
        benchmark::DoNotOptimize(r);
    }
    report(state, g_allocs.load() - a0, idx.count());
}
BENCHMARK(BM_ApplySampledIndex);

// Fresh enumeration without a list: count every layer, then walk to the chosen action.
void BM_ApplySampledFresh(benchmark::State& state) {
    lo::Program p = base_plan();
    std::mt19937_64 seeds(7);
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        const uint64_t n = count_actions(p);
        if (n == 0) continue;
        Action a;
        nth_action(p, seeds() % n, a);
        ApplyResult r = apply_action(p, a);
        benchmark::DoNotOptimize(r);
    }
    report(state, g_allocs.load() - a0, count_actions(p));
}
BENCHMARK(BM_ApplySampledFresh);

// The naive loop: materialise the whole list, pick one.
void BM_ApplySampledList(benchmark::State& state) {
    lo::Program p = base_plan();
    std::mt19937_64 seeds(7);
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) {
        const auto all = legal_actions(p);
        if (all.empty()) continue;
        ApplyResult r = apply_action(p, all[seeds() % all.size()]);
        benchmark::DoNotOptimize(r);
    }
    report(state, g_allocs.load() - a0, count_actions(p));
}
BENCHMARK(BM_ApplySampledList)->Unit(benchmark::kMillisecond);

void BM_ActionAtIndex(benchmark::State& state) {
    const lo::Program& p = base_plan();
    ActionIndex idx;
    idx.ensure(p);
    std::mt19937_64 seeds(7);
    const uint64_t a0 = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(idx.action_at(p, seeds() % idx.count()));
    report(state, g_allocs.load() - a0, idx.count());
}
BENCHMARK(BM_ActionAtIndex);

}  // namespace

BENCHMARK_MAIN();
