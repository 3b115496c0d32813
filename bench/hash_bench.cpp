// canonical_hash beside reading the plan it hashes. The input is the plan JSON file named
// by VESK_HASH_PLAN (bench/hash_bench.py makes a ~50 MB one from corpus layers).
// BM_CanonicalBytesString builds the canonical byte string in full and hashes it, the
// approach the one-pass fold avoids, for its cost and size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vesk/support/hash.hpp"
#include "vesk/ir/artifact.hpp"
#include "vesk/ir/lo_json.hpp"

#include "skip.hpp"

namespace {

// Loads the plan once and keeps both forms: the text for the reading benchmarks and the parsed
// plan for the hashing ones. On a missing variable or a parse error, error is set and plan stays
// empty.
struct Inputs {
    std::string text;
    vesk::lo::Program plan;
    std::size_t canonical_size = 0;
    std::string error;
    Inputs() {
        const char* path = std::getenv("VESK_HASH_PLAN");
        if (!path) {
            error = "VESK_HASH_PLAN is not set";
            return;
        }
        // A file that cannot be opened leaves text empty, and that empty text goes to the reader
        // below like any other.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
        auto r = vesk::lo_program_from_json(text);
        if (!r) {
            error = r.error().message;
            return;
        }
        plan = std::move(r).value();
        // A sink that only counts, so the canonical size is known without storing the bytes. One
        // byte() and two u64_be() calls give 17.
        struct Count {
            std::size_t n = 0;
            void byte(uint8_t) { ++n; }
            void u64_be(uint64_t) { n += 8; }
        } c;
        vesk::canonical_bytes(c, plan);
        canonical_size = c.n;
    }
};

const Inputs& inputs() {
    static const Inputs in;
    return in;
}

bool ready(benchmark::State& state) { return vesk::bench::inputs_ready(state, inputs().error); }

// The rate is based on the JSON text size even where no JSON is read, so the MB/s figures of the
// four benchmarks can be compared directly. The canonical size is shown beside it.
void json_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(inputs().text.size()));
    state.counters["canonical_MB"] = static_cast<double>(inputs().canonical_size) / 1e6;
}

void BM_ReadPlan(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(vesk::lo_program_from_json(inputs().text));
    json_rate(state);
}

// What canonical_hash does after reading: one pass over the records.
void BM_CanonicalHash(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(vesk::canonical_hash(inputs().plan));
    json_rate(state);
}

void BM_ReadAndHash(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        auto p = vesk::lo_program_from_json(inputs().text);
        // The result is taken without a check because the same text was already parsed
        // successfully when the inputs were loaded; otherwise ready() would have stopped the run.
        benchmark::DoNotOptimize(vesk::canonical_hash(p.value()));
    }
    json_rate(state);
}

// Offers the same two calls as the counting sink, which is what canonical_bytes needs from its
// target, but keeps the bytes.
struct StringSink {
    std::string bytes;
    void byte(uint8_t b) { bytes.push_back(static_cast<char>(b)); }
    void u64_be(uint64_t v) {
        char b[8];
        // The most significant byte comes first: the shift runs from 56 down to 0, so 0x0102
        // becomes six zero bytes, then 01 and 02.
        for (int k = 0; k < 8; ++k) b[k] = static_cast<char>(v >> (56 - 8 * k));
        bytes.append(b, 8);
    }
};

void BM_CanonicalBytesString(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        // A new sink each time, so growing the string from empty is part of the measured cost.
        StringSink s;
        vesk::canonical_bytes(s, inputs().plan);
        vesk::Fnv128 h;
        h.bytes(s.bytes);
        benchmark::DoNotOptimize(h.value());
    }
    json_rate(state);
}

BENCHMARK(BM_ReadPlan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanonicalHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanonicalBytesString)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
