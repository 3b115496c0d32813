// Denotation throughput and scaling.
//
//   Denote{Corpus,Synthetic}OneThread  cells per second of `denote` on one thread
//   DenoteScaling/<threads>    the 200-layer plan on 1..all cores; "speedup" is against the
//                              best single-thread time measured in the same run
//   Occupancy{Read,Denote,Write}  the three phases of the module function `occupancy` on
//                              the corpus plan (the synthetic part when the file is absent)
//
// Plans: a corpus file read through the G-code front end (VESK_DENOTE_GCODE, else a sliced
// test boat from the corpus beside the project) and a synthetic 200-layer part: three
// circular perimeters of 20 mm radius and a 20 % diagonal infill zigzag per layer.
// Grid: 200 um (VESK_DENOTE_RES overrides). Each benchmark runs five repetitions and also
// reports the fastest, as the machine may be shared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vesk/denote/denote.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/ir/occupancy_json.hpp"
#include "vesk/support/pool.hpp"
#include "corpus.hpp"

namespace {

using namespace vesk;

int64_t resolution() {
    const char* r = std::getenv("VESK_DENOTE_RES");
    return r ? std::strtoll(r, nullptr, 10) : 200;
}

std::filesystem::path corpus_file() {
    if (const char* p = std::getenv("VESK_DENOTE_GCODE")) return p;
    return vesk::bench::corpus_dir() / "dialect-a-prusaslicer-2.6-benchy.gcode";
}

lo::Toolpath path_of(SegmentKind kind, std::vector<Point> pts, int64_t width) {
    lo::Toolpath t;
    t.kind = kind;
    t.path.points = std::move(pts);
    t.width_um = width;
    return t;
}

// A sliced cylinder: per layer a travel, three perimeter loops (360 segments each) and a
// diagonal zigzag infill at 2 mm spacing, alternating direction by layer.
lo::Program synthetic_part(int layers) {
    lo::Program p;
    const double pi = std::acos(-1.0);
    for (int k = 0; k < layers; ++k) {
        lo::Layer layer;
        layer.z_um = 200 * (k + 1);
        layer.toolpaths.push_back(path_of(SegmentKind::travel(), {{0, 0}, {20000, 0}}, 0));
        for (int loop = 0; loop < 3; ++loop) {
            const double radius = 20000.0 - 225.0 - 450.0 * loop;
            std::vector<Point> pts;
            for (int s = 0; s <= 360; ++s) {
                const double a = 2 * pi * s / 360.0 + 0.01 * k;
                pts.push_back({std::llround(radius * std::cos(a)), std::llround(radius * std::sin(a))});
            }
            layer.toolpaths.push_back(path_of(SegmentKind::extrude(RegionKind::Perimeter), std::move(pts), 450));
        }
        // Zigzag over chords of the inner circle, rotated +-45 degrees.
        const double inner = 20000.0 - 225.0 - 450.0 * 2 - 450.0;
        const double rot = (k % 2 ? 1 : -1) * pi / 4;
        std::vector<Point> zz;
        int line = 0;
        for (double u = -inner + 1000; u < inner; u += 2000, ++line) {
            const double half = std::sqrt(inner * inner - u * u);
            const double v0 = line % 2 ? half : -half, v1 = -v0;
            for (double v : {v0, v1})
                zz.push_back({std::llround(u * std::cos(rot) - v * std::sin(rot)),
                              std::llround(u * std::sin(rot) + v * std::cos(rot))});
        }
        layer.toolpaths.push_back(path_of(SegmentKind::extrude(RegionKind::Infill), std::move(zz), 450));
        p.layers.push_back(std::move(layer));
    }
    return p;
}

struct Plans {
    lo::Program corpus, part;
    std::string corpus_name, split_json;
    std::size_t corpus_cells = 0, part_cells = 0;
    const lo::Program& split() const { return corpus.layers.empty() ? part : corpus; }
    std::size_t split_cells() const { return corpus.layers.empty() ? part_cells : corpus_cells; }
    Plans() {
        std::ifstream in(corpus_file(), std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            corpus = parse_gcode(s.str()).program;
            corpus_name = corpus_file().filename().string();
        }
        part = synthetic_part(200);
        split_json = lo_program_to_json(split());
        for (const auto& l : denote(corpus, resolution())) corpus_cells += l.cells.size();
        for (const auto& l : denote(part, resolution())) part_cells += l.cells.size();
    }
};

const Plans& plans() {
    static const Plans p;
    return p;
}

void set_counters(benchmark::State& state, std::size_t cells, std::size_t layers) {
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["layers"] = static_cast<double>(layers);
    state.counters["cells/s"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DenoteCorpusOneThread(benchmark::State& state) {
    const Plans& p = plans();
    if (p.corpus.layers.empty()) {
        state.SkipWithError("corpus file not found (set VESK_DENOTE_GCODE)");
        return;
    }
    state.SetLabel(p.corpus_name);
    pool::set_max_threads(1);
    for (auto _ : state) benchmark::DoNotOptimize(denote(p.corpus, resolution()));
    pool::set_max_threads(0);
    set_counters(state, p.corpus_cells, p.corpus.layers.size());
}

void BM_DenoteSyntheticOneThread(benchmark::State& state) {
    const Plans& p = plans();
    pool::set_max_threads(1);
    for (auto _ : state) benchmark::DoNotOptimize(denote(p.part, resolution()));
    pool::set_max_threads(0);
    set_counters(state, p.part_cells, p.part.layers.size());
}

// Seconds per denote of the 200-layer part with the pool capped at n threads.
double seconds_per_denote(std::size_t n, int reps) {
    pool::set_max_threads(n);
    double best = 1e300;
    for (int k = 0; k < reps; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(denote(plans().part, resolution()));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    pool::set_max_threads(0);
    return best;
}

void BM_DenoteScaling(benchmark::State& state) {
    static const double one = seconds_per_denote(1, 5);
    pool::set_max_threads(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(denote(plans().part, resolution()));
    const std::size_t used = pool::concurrency();
    set_counters(state, plans().part_cells, plans().part.layers.size());
    state.counters["threads"] = static_cast<double>(used);
    // Rate relative to the best single-thread time: the speed-up over one core.
    state.counters["speedup"] = benchmark::Counter(one, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["efficiency"] =
        benchmark::Counter(one / static_cast<double>(used), benchmark::Counter::kIsIterationInvariantRate);
}

void scaling_args(benchmark::internal::Benchmark* b) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int n : {1, 2, 4, 8}) if (n < cores) b->Arg(n);
    b->Arg(cores);
}

// The phases of occupancy(program_json), all cores.
void BM_OccupancyRead(benchmark::State& state) {
    const std::string& text = plans().split_json;
    for (auto _ : state) benchmark::DoNotOptimize(lo_program_from_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OccupancyDenote(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(denote(plans().split(), resolution()));
    set_counters(state, plans().split_cells(), plans().split().layers.size());
}

void BM_OccupancyWrite(benchmark::State& state) {
    const Occupancy occ = denote(plans().split(), resolution());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = occupancy_to_json(occ);
        bytes = s.size();
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    set_counters(state, plans().split_cells(), occ.size());
}

}  // namespace

// The machine may be shared: besides the mean, report the best repetition.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_DenoteCorpusOneThread)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_DenoteSyntheticOneThread)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_DenoteScaling)
    ->Apply(scaling_args)
    ->Teardown([](const benchmark::State&) { pool::set_max_threads(0); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_OccupancyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_OccupancyDenote)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
BENCHMARK(BM_OccupancyWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
