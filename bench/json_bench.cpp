// Plan JSON throughput on a generated ~50 MB plan (500k points over 200 layers) in the
// writer's pretty form.
//
//   build-*/json_bench [--benchmark_filter=...]
//   build-*/json_bench --write-plan=FILE   writes the plan text and exits (for json_vs_orjson.py)
//   build-*/json_bench --read-file=FILE    benchmarks reading and writing FILE instead
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/plan_reference.hpp"
#include "vesk/ir/lo_json.hpp"

namespace {

using namespace vesk;

// The fixed seed gives the same plan on each run, which keeps timings comparable. Adding, removing
// or reordering rng() calls changes everything generated after that point.
lo::Program make_plan(int layers, int points_per_layer, int points_per_toolpath) {
    std::mt19937_64 rng(42);
    lo::Program p;
    p.layers.resize(static_cast<std::size_t>(layers));
    for (int li = 0; li < layers; ++li) {
        lo::Layer& l = p.layers[static_cast<std::size_t>(li)];
        l.z_um = 200 * (li + 1);
        int left = points_per_layer;
        int k = 0;
        while (left > 0) {
            lo::Toolpath tp;
            // Every fourth toolpath is a travel of two points. With 20 points per extrusion a
            // cycle uses 62, so 2500 points make 40 cycles plus a last extrusion of 20: 161
            // toolpaths per layer.
            bool travel = k++ % 4 == 3;
            int n = travel ? 2 : points_per_toolpath;
            // The last toolpath is cut to what is left, so a layer has exactly points_per_layer
            // points.
            if (n > left) n = left;
            left -= n;
            tp.kind = travel ? SegmentKind::travel() : SegmentKind::extrude(static_cast<RegionKind>(rng() % 4));
            tp.width_um = travel ? 0 : 400 + static_cast<int64_t>(rng() % 100);
            int64_t x = static_cast<int64_t>(rng() % 200000) + 10000, y = static_cast<int64_t>(rng() % 200000) + 10000;
            for (int i = 0; i < n; ++i) {
                // The remainder is 0 to 2000, so a step is -1000 to 1000. The cast comes before
                // the subtraction because rng() is unsigned and would wrap instead of going
                // negative.
                x += static_cast<int64_t>(rng() % 2001) - 1000;
                y += static_cast<int64_t>(rng() % 2001) - 1000;
                tp.path.points.push_back({x, y});
            }
            // Dividing by 65536, a power of two, makes each flow value exact in a double; the
            // largest is just under 15.26.
            if (!travel) tp.flow_e = static_cast<double>(rng() % 1000000) / 65536.0;
            l.toolpaths.push_back(std::move(tp));
        }
    }
    return p;
}

// The text is fixed by the first call: the file named by the environment variable if it is set,
// otherwise the generated plan. Setting the variable later has no effect.
const std::string& plan_text() {
    static const std::string text = [] {
        if (const char* f = std::getenv("VESK_BENCH_PLAN_FILE")) {
            std::ifstream in(f, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }
        return lo_program_to_json(make_plan(200, 2500, 20));
    }();
    return text;
}

void BM_ReadPlan(benchmark::State& st) {
    const std::string& t = plan_text();
    for (auto _ : st) {
        auto p = lo_program_from_json(t);
        if (!p.ok()) st.SkipWithError(p.error().message.c_str());
        benchmark::DoNotOptimize(p);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_ReadPlan)->Unit(benchmark::kMillisecond);

void BM_WritePlan(benchmark::State& st) {
    // Parsing happens before the loop, so only writing is timed.
    auto p = lo_program_from_json(plan_text());
    std::size_t bytes = 0;
    for (auto _ : st) {
        std::string t = lo_program_to_json(*p);
        bytes = t.size();
        benchmark::DoNotOptimize(t);
    }
    // The rate uses the size of the written text, which can differ from the input when a file with
    // other formatting is read.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WritePlan)->Unit(benchmark::kMillisecond);

// The same text through the generic Writer calls (what reports use), for comparison.
using vesk::reference::write_generic;

void BM_WriteGenericWriter(benchmark::State& st) {
    auto p = lo_program_from_json(plan_text());
    std::size_t bytes = 0;
    for (auto _ : st) {
        json::Writer w;
        write_generic(w, *p);
        bytes = w.text().size();
        benchmark::DoNotOptimize(w);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteGenericWriter)->Unit(benchmark::kMillisecond);

// The generic pull path (skip every value) for comparison with the bound reader.
void BM_SkipPlan(benchmark::State& st) {
    const std::string& t = plan_text();
    for (auto _ : st) {
        json::Reader r(t);
        // finish() runs only if the value was skipped successfully, and both must succeed for the
        // text to count as read.
        bool ok = r.skip_value() && r.finish();
        if (!ok) st.SkipWithError(r.error_message().c_str());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(t.size()));
}
BENCHMARK(BM_SkipPlan)->Unit(benchmark::kMillisecond);

// A writer looked at (text()) after every value, as a caller that checks its progress or
// appends through raw_value() does: the buffer is cut back to the text each time, and the
// next value must not zero-fill the whole text again.
void BM_WriterHandedOut(benchmark::State& st) {
    const auto n = static_cast<int>(st.range(0));
    std::size_t bytes = 0;
    for (auto _ : st) {
        json::Writer w;
        w.begin_array();
        for (int k = 0; k < n; ++k) {
            w.i64(k);
            benchmark::DoNotOptimize(w.text().size());
        }
        w.end_array();
        bytes = w.text().size();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes));
}
// Sizes ten times apart show how the cost grows. With a steady cost per value MB/s stays roughly
// level, while refilling the whole text each time would make ten times the values cost about a
// hundred times as much.
BENCHMARK(BM_WriterHandedOut)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

// The program's own options are handled before the benchmark library sees the arguments, since it
// rejects those it does not know.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // 13 is the length of the prefix, so argv[i] + 13 is the file name; for the option below
        // the length is 12.
        if (std::strncmp(argv[i], "--write-plan=", 13) == 0) {
            std::ofstream out(argv[i] + 13, std::ios::binary);
            const std::string t = lo_program_to_json(make_plan(200, 2500, 20));
            out.write(t.data(), static_cast<std::streamsize>(t.size()));
            std::cout << t.size() << " bytes\n";
            return out ? 0 : 1;
        }
        if (std::strncmp(argv[i], "--read-file=", 12) == 0) {
            // This must come before the first plan_text() call, which reads the variable once.
            setenv("VESK_BENCH_PLAN_FILE", argv[i] + 12, 1);
            // Removes the option by moving later arguments down one place. With the option at 1
            // and a filter at 2, the filter moves to 1 and argc drops from 3 to 2; stepping i back
            // makes the loop look at place 1 again.
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Printing the size also builds the text before any benchmark starts, and stderr keeps this
    // line out of results written to stdout.
    std::fprintf(stderr, "plan text: %zu bytes\n", plan_text().size());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
