// Commanded-flow statistics and the feature views at core level.
//
//   FlowStats                 flow_stats on the largest corpus file; "s_per_Mseg" is the time
//                             per million segments (consecutive point pairs)
//   ReadPlanJson              reading the same plan's JSON, the floor of the module call
//   FlowStatsJson             flow_stats plus writing its report
//   FeatureMatrix/<threads>   rows per second on a many-toolpath part (the corpus boat with its
//                             layers repeated 10 times), on 1 thread and on every core
//   GridDenoteLayer           denote_layer of a 3000 x 3000-cell layer (600 mm square of
//                             400 um zigzag infill at 200 um)
//   GridRaster                layer_raster of those cells into a reused buffer
//   TravelGraph(+Json)        the travel graph of the many-toolpath part
//
// Run: build-*/flow_feature_bench [--benchmark_repetitions=5]
// (VESK_CORPUS chooses the corpus directory.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "corpus.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/analysis/feature.hpp"
#include "vesk/analysis/flow.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/support/pool.hpp"

namespace {

using namespace vesk;

uint64_t segments(const lo::Program& p) {
    uint64_t n = 0;
    for (const auto& l : p.layers)
        for (const auto& tp : l.toolpaths) n += tp.path.points.empty() ? 0 : tp.path.points.size() - 1;
    return n;
}

const lo::Program& largest_plan() {
    static lo::Program p = parse_gcode(bench::read_file(bench::largest_input())).program;
    return p;
}

const lo::Program& many_toolpaths() {
    static lo::Program p = [] {
        namespace fs = std::filesystem;
        fs::path file = bench::largest_input().parent_path() / "dialect-a-prusaslicer-2.6-benchy.gcode";
        if (!fs::exists(file)) file = bench::largest_input();
        lo::Program one = parse_gcode(bench::read_file(file)).program;
        lo::Program out;
        int64_t top = 0;
        for (const auto& l : one.layers) top = std::max(top, l.z_um);
        for (int k = 0; k < 10; ++k)
            for (auto l : one.layers) {
                l.z_um += k * top;
                out.layers.push_back(std::move(l));
            }
        return out;
    }();
    return p;
}

const lo::Layer& big_layer() {
    static lo::Layer layer = [] {
        lo::Layer l;
        l.z_um = 200;
        lo::Toolpath tp;
        tp.kind = SegmentKind::extrude(RegionKind::Infill);
        tp.width_um = 400;
        // Lines 400 um apart from y = 0 to 599600: 3000 cells of 200 um on each axis.
        for (int64_t y = 0; y < 600000; y += 400) {
            const bool even = (y / 400) % 2 == 0;
            tp.path.points.push_back({even ? 0 : 599600, y});
            tp.path.points.push_back({even ? 599600 : 0, y});
        }
        l.toolpaths.push_back(std::move(tp));
        return l;
    }();
    return layer;
}

void BM_FlowStats(benchmark::State& state) {
    const lo::Program& p = largest_plan();
    for (auto _ : state) benchmark::DoNotOptimize(flow_stats(p));
    const double mseg = static_cast<double>(segments(p)) / 1e6;
    state.counters["segments"] = static_cast<double>(segments(p));
    state.counters["s_per_Mseg"] = benchmark::Counter(
        mseg, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FlowStats)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadPlanJson(benchmark::State& state) {
    const std::string text = lo_program_to_json(largest_plan());
    for (auto _ : state) benchmark::DoNotOptimize(lo_program_from_json(text));
    state.counters["s_per_Mseg"] = benchmark::Counter(
        static_cast<double>(segments(largest_plan())) / 1e6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadPlanJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FlowStatsJson(benchmark::State& state) {
    const lo::Program& p = largest_plan();
    for (auto _ : state) benchmark::DoNotOptimize(flow_stats_to_json(flow_stats(p)));
}
BENCHMARK(BM_FlowStatsJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FeatureMatrix(benchmark::State& state) {
    const lo::Program& p = many_toolpaths();
    pool::set_max_threads(static_cast<std::size_t>(state.range(0)));
    std::size_t rows = 0;
    for (auto _ : state) {
        FeatureMatrix m = feature_matrix(p);
        rows = m.rows;
        benchmark::DoNotOptimize(m.values.data());
    }
    pool::set_max_threads(0);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FeatureMatrix)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GridDenoteLayer(benchmark::State& state) {
    std::size_t cells = 0;
    for (auto _ : state) cells = denote_layer(big_layer(), 200).cells.size();
    state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_GridDenoteLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GridRaster(benchmark::State& state) {
    const CellSet cells = denote_layer(big_layer(), 200).cells;
    std::vector<uint8_t> buf;
    LayerRaster r;
    for (auto _ : state) {
        r = layer_raster(cells, [&](std::size_t n) {
            buf.resize(n);
            return buf.data();
        });
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["rows"] = static_cast<double>(r.rows);
    state.counters["cols"] = static_cast<double>(r.cols);
}
BENCHMARK(BM_GridRaster)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TravelGraph(benchmark::State& state) {
    const lo::Program& p = many_toolpaths();
    for (auto _ : state) benchmark::DoNotOptimize(travel_graph(p));
}
BENCHMARK(BM_TravelGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TravelGraphJson(benchmark::State& state) {
    const lo::Program& p = many_toolpaths();
    for (auto _ : state) benchmark::DoNotOptimize(travel_graph_to_json(travel_graph(p)));
}
BENCHMARK(BM_TravelGraphJson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
