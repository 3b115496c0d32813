// Benchmarks over inputs read once, which skip with the reading's error when it failed.
#pragma once
#include <benchmark/benchmark.h>

#include <string>

namespace vesk::bench {

// False after marking the benchmark skipped with `error`, when there is one.
inline bool inputs_ready(benchmark::State& state, const std::string& error) {
    if (error.empty()) return true;
    state.SkipWithError(error.c_str());
    return false;
}

}  // namespace vesk::bench
