// Print-time model, printability and plan statistics.
//
//   PrintTime/<plan>         print_time with the report; "per_segment" is seconds per segment
//   PrintTimeTotal/<plan>    the total_s-only path
//   ReadJson/<plan>          lo_program_from_json of the same plan's pretty JSON (the peer:
//                            what a caller pays to hand the plan over at all)
//   Printability{Bounds,LayerTimes,TravelCollisions}/<plan>   the three parts of is_printable
//   ProgramStats, DepositStats, VolumeStats   on the corpus plan, per segment (x 1e6 = time
//                            per million segments)
//   DenoteDeposit, Denote/<plan>   the denotations the statistics and the collision check
//                            build on, alone (their floor)
//
// Plans: "corpus" is the largest file of the shared slicer corpus (VESK_CORPUS overrides the
// folder), read by the G-code front end; "synthetic" is 250 layers of 20 wandering
// extrusions of 2000 segments and 20 two-point travels, 10,005,000 segments.
// Every benchmark runs five repetitions and reports min, median and max. The allocation
// counters count operator new calls during one call of the planner on the calling thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "corpus.hpp"
#include "count_allocations.hpp"
#include "vesk/analysis/stats.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/analysis/kinematics.hpp"
#include "vesk/analysis/printability.hpp"

using vesk::bench::g_allocations;

namespace {

using namespace vesk;

uint64_t segments(const lo::Program& p) {
    uint64_t n = 0;
    for (const auto& l : p.layers)
        for (const auto& tp : l.toolpaths) n += tp.path.points.size() > 1 ? tp.path.points.size() - 1 : 0;
    return n;
}

lo::Program synthetic_plan() {
    std::mt19937_64 rng(9);
    std::uniform_int_distribution<int64_t> jitter(-300, 300), turn(0, 9);
    lo::Program p;
    p.layers.resize(250);
    for (std::size_t li = 0; li < p.layers.size(); ++li) {
        lo::Layer& layer = p.layers[li];
        layer.z_um = 200 * static_cast<int64_t>(li + 1);
        for (int t = 0; t < 20; ++t) {
            lo::Toolpath e;
            e.kind = SegmentKind::extrude(static_cast<RegionKind>(t % 4));
            e.width_um = 450;
            // Rows of a zigzag with jittered points: straight runs, gentle bends, sharp
            // corners and the odd reversal, so every branch of the planner is taken.
            int64_t x = 10000 + 4000 * t, y = 10000;
            int dir = 1;
            e.path.points.reserve(2001);
            e.path.points.push_back({x, y});
            for (int k = 0; k < 2000; ++k) {
                const int64_t r = turn(rng);
                if (r == 0) dir = -dir;
                if (r == 1) y += 400;
                x += dir * (200 + 50 * r) + (r == 2 ? jitter(rng) : 0);
                y += r == 3 ? jitter(rng) : 0;
                e.path.points.push_back({x, y});
            }
            lo::Toolpath tr;
            tr.kind = SegmentKind::travel();
            tr.path.points = {e.path.points.back(), {10000 + 4000 * (t + 1), 10000}};
            layer.toolpaths.push_back(std::move(e));
            layer.toolpaths.push_back(std::move(tr));
        }
    }
    return p;
}

struct Fixture {
    lo::Program plan;
    std::string json;
    uint64_t segs = 0;
};

const Fixture& corpus() {
    static const Fixture f = [] {
        Fixture x;
        x.plan = parse_gcode(bench::read_file(bench::largest_input())).program;
        x.json = lo_program_to_json(x.plan);
        x.segs = segments(x.plan);
        return x;
    }();
    return f;
}

const Fixture& synthetic() {
    static const Fixture f = [] {
        Fixture x;
        x.plan = synthetic_plan();
        x.segs = segments(x.plan);
        return x;
    }();
    return f;
}

// The synthetic plan's JSON is large (about a gigabyte); made only when asked for.
const std::string& synthetic_json() {
    static const std::string s = lo_program_to_json(synthetic().plan);
    return s;
}

const Fixture& pick(int which) { return which == 0 ? corpus() : synthetic(); }

void per_segment(benchmark::State& st, uint64_t segs) {
    st.counters["segments"] = static_cast<double>(segs);
    st.counters["per_segment"] = benchmark::Counter(static_cast<double>(segs),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

void BM_PrintTime(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    const MachineProfile m;
    const uint64_t before = g_allocations.load();
    { benchmark::DoNotOptimize(print_time(f.plan, m)); }
    st.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
    for (auto _ : st) benchmark::DoNotOptimize(print_time(f.plan, m));
    per_segment(st, f.segs);
}

void BM_PrintTimeTotal(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    const MachineProfile m;
    const uint64_t before = g_allocations.load();
    benchmark::DoNotOptimize(print_time_total_s(f.plan, m));
    st.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
    for (auto _ : st) benchmark::DoNotOptimize(print_time_total_s(f.plan, m));
    per_segment(st, f.segs);
}

void BM_ReadJson(benchmark::State& st) {
    const int which = static_cast<int>(st.range(0));
    const std::string& text = which == 0 ? corpus().json : synthetic_json();
    for (auto _ : st) {
        auto r = lo_program_from_json(text);
        if (!r) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(r);
    }
    per_segment(st, pick(which).segs);
    st.counters["bytes"] = static_cast<double>(text.size());
}

void BM_PrintabilityBounds(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    const MachineProfile m;
    for (auto _ : st) benchmark::DoNotOptimize(out_of_bounds_points(f.plan, m));
    per_segment(st, f.segs);
}

void BM_PrintabilityLayerTimes(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    const MachineProfile m;
    for (auto _ : st) benchmark::DoNotOptimize(print_time(f.plan, m).per_layer_s.size());
    per_segment(st, f.segs);
}

void BM_PrintabilityTravelCollisions(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(travel_collisions(f.plan, 200).total);
    per_segment(st, f.segs);
}

void BM_Printability(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    const MachineProfile m;
    for (auto _ : st) benchmark::DoNotOptimize(printability(f.plan, m, 200));
    per_segment(st, f.segs);
}

void BM_ProgramStats(benchmark::State& st) {
    const Fixture& f = corpus();
    for (auto _ : st) benchmark::DoNotOptimize(program_stats(f.plan));
    per_segment(st, f.segs);
}

void BM_DepositStats(benchmark::State& st) {
    const Fixture& f = corpus();
    for (auto _ : st) benchmark::DoNotOptimize(deposit_stats(f.plan, 200));
    per_segment(st, f.segs);
}

// Peers of the statistics: the denotations they are built on, alone.
void BM_DenoteDeposit(benchmark::State& st) {
    const Fixture& f = corpus();
    for (auto _ : st) benchmark::DoNotOptimize(denote_deposit(f.plan, 200));
    per_segment(st, f.segs);
}

void BM_Denote(benchmark::State& st) {
    const Fixture& f = pick(static_cast<int>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(denote(f.plan, 200));
    per_segment(st, f.segs);
}

void BM_VolumeStats(benchmark::State& st) {
    const Fixture& f = corpus();
    for (auto _ : st) benchmark::DoNotOptimize(volume_stats(f.plan, 200, std::nullopt));
    per_segment(st, f.segs);
}

double vmin(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double vmax(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void common(benchmark::internal::Benchmark* b) {
    b->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", vmin)
        ->ComputeStatistics("max", vmax)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void plans(benchmark::internal::Benchmark* b) {
    common(b);
    b->ArgName("synthetic")->Arg(0)->Arg(1);
}

BENCHMARK(BM_PrintTime)->Apply(plans);
BENCHMARK(BM_PrintTimeTotal)->Apply(plans);
BENCHMARK(BM_ReadJson)->Apply(plans);
BENCHMARK(BM_PrintabilityBounds)->Apply(plans);
BENCHMARK(BM_PrintabilityLayerTimes)->Apply(plans);
BENCHMARK(BM_PrintabilityTravelCollisions)->Apply(plans);
BENCHMARK(BM_Printability)->Apply(plans);
BENCHMARK(BM_ProgramStats)->Apply(common);
BENCHMARK(BM_DepositStats)->Apply(common);
BENCHMARK(BM_VolumeStats)->Apply(common);
BENCHMARK(BM_DenoteDeposit)->Apply(common);
BENCHMARK(BM_Denote)->Apply(plans);

}  // namespace

int main(int argc, char** argv) {
    std::printf("corpus file: %s\n", bench::largest_input().string().c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
