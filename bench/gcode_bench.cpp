// G-code parser throughput (input MB/s): the largest real slicer file found, and a synthetic
// ~100 MB job made by repeating that file's layers. Each is measured for the core parse alone
// and for parse plus both JSON writers (what the module function does).
//
// The real files come from $VESK_CORPUS or ../shared/corpus/gcode beside the checkout; without
// them the bundled tests/data file stands in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"

#include "corpus.hpp"

namespace fs = std::filesystem;

namespace {

using vesk::bench::largest_input;
using vesk::bench::read_file;
using vesk::bench::source_root;

// The header up to the first layer marker, then the layers repeated until `target` bytes.
std::string repeat_layers(const std::string& text, size_t target) {
    size_t start = std::string::npos;
    for (const char* marker : {"\n;LAYER_CHANGE", "\n;LAYER:", "\n; CHANGE_LAYER", "\n; layer ", "\n; BEGIN_LAYER_OBJECT"})
        start = std::min(start, text.find(marker));
    if (start == std::string::npos) start = 0;
    const std::string_view head(text.data(), start + 1), body(text.data() + start + 1, text.size() - start - 1);
    std::string out(head);
    out.reserve(target + body.size());
    while (out.size() < target) out.append(body);
    return out;
}

struct Input {
    std::string name;
    std::string text;
};

void parse(benchmark::State& state, const Input* in) {
    for (auto _ : state) {
        vesk::ParseResult r = vesk::parse_gcode(in->text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->text.size()));
}

void parse_and_write(benchmark::State& state, const Input* in) {
    for (auto _ : state) {
        vesk::ParseResult r = vesk::parse_gcode(in->text);
        std::string program = vesk::lo_program_to_json(r.program);
        std::string diagnostics = vesk::diagnostics_to_json(r.diagnostics);
        benchmark::DoNotOptimize(program);
        benchmark::DoNotOptimize(diagnostics);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path file = largest_input();
    static std::vector<Input> inputs;
    inputs.push_back({file.filename().string(), read_file(file)});
    inputs.push_back({"synthetic-100MB", repeat_layers(inputs[0].text, 100u << 20)});
    for (const Input& in : inputs) {
        benchmark::RegisterBenchmark(("parse/" + in.name).c_str(), parse, &in)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("parse_and_write/" + in.name).c_str(), parse_and_write, &in)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
