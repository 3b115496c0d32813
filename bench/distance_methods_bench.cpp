// The two ways of measuring a height of the graded diff, side by side on one thread: the
// distance field over the height's box and the nearest-cell search, each forced, and the
// choice the graded diff makes (Auto). Shapes, all in boxes of about a million cells or
// of the 9,000,000-cell limit:
//   scatter/N  cells scattered at random, one in N of the box (both plans alike);
//   dots       one dot per plan at opposite corners (the limit's box);
//   lines      two beads of one row each, far apart (the limit's box);
//   diagonals  two one-cell diagonals, offset (the limit's box);
//   ring       a ring against a dot at its centre: every ring cell about as far, the
//              search's worst case;
//   corpus     every height of two G-code files named by VESK_GRADED_A and VESK_GRADED_B
//              (bench/graded_bench.py makes such a pair), one after the other, when set.
// The counter box_cells/s is the box area measured per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <random>
#include <utility>
#include <vector>

#include "vesk/analysis/diff.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/analysis/graded.hpp"

namespace {

using vesk::Cell;
using vesk::CellSet;

CellSet sorted(CellSet s) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

struct Shape {
    CellSet a, b;
    double box = 0;
};

Shape scatter(int64_t share) {
    std::mt19937_64 rng(static_cast<uint64_t>(share));
    const int64_t side = 1000;
    Shape s;
    const auto n = static_cast<std::size_t>(side * side / share);
    for (CellSet* set : {&s.a, &s.b}) {
        for (std::size_t k = 0; k < n; ++k)
            set->push_back({static_cast<int64_t>(rng() % side), static_cast<int64_t>(rng() % side)});
        *set = sorted(std::move(*set));
    }
    s.a.push_back({side - 1, side - 1});  // the whole box
    s.a.insert(s.a.begin(), Cell{0, 0});
    s.a = sorted(std::move(s.a));
    s.box = static_cast<double>(side * side);
    return s;
}

Shape dots() {
    Shape s;
    s.a = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    s.b = {{2998, 2998}, {2998, 2999}, {2999, 2998}, {2999, 2999}};
    s.box = 9e6;
    return s;
}

Shape lines() {
    Shape s;
    for (int64_t i = 0; i < 3000; ++i) {
        s.a.push_back({i, 0});
        s.b.push_back({i, 2999});
    }
    s.box = 9e6;
    return s;
}

Shape diagonals() {
    Shape s;
    for (int64_t i = 0; i < 2990; ++i) {
        s.a.push_back({i, i});
        s.b.push_back({i + 10, i});
    }
    s.box = 3000.0 * 2990.0;
    return s;
}

Shape ring() {
    Shape s;
    const int64_t r = 1400, c = 1500;
    for (int64_t k = 0; k < 8 * r; ++k) {
        const double t = 2 * M_PI * static_cast<double>(k) / (8.0 * r);
        s.b.push_back({c + std::llround(r * std::cos(t)), c + std::llround(r * std::sin(t))});
    }
    s.b = sorted(std::move(s.b));
    for (int64_t i = -3; i <= 3; ++i)
        for (int64_t j = -3; j <= 3; ++j) s.a.push_back({c + i, c + j});
    s.box = std::pow(2.0 * r + 1, 2);
    return s;
}

void run(benchmark::State& state, const Shape& s, vesk::DistanceMethod m) {
    vesk::HeightScratch scratch;
    std::size_t n = 0;
    for (auto _ : state) {
        const vesk::HeightDistances d = vesk::measure_height(s.a, s.b, scratch, m);
        n = d.squared.size();
        benchmark::DoNotOptimize(d);
    }
    state.counters["cells"] = static_cast<double>(s.a.size() + s.b.size());
    state.counters["distances"] = static_cast<double>(n);
    state.counters["box_cells/s"] = benchmark::Counter(s.box, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<std::pair<CellSet, CellSet>> corpus_heights() {
    auto read = [](const char* env) {
        std::ifstream in(std::getenv(env), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return vesk::parse_gcode(s.str()).program;
    };
    const vesk::lo::Program a = read("VESK_GRADED_A"), b = read("VESK_GRADED_B");
    const vesk::HeightGroups g(a, b);
    std::vector<std::pair<CellSet, CellSet>> out;
    for (std::size_t k = 0; k < g.size(); ++k) out.emplace_back(g.cells_a(k, 200), g.cells_b(k, 200));
    return out;
}

void run_corpus(benchmark::State& state, const std::vector<std::pair<CellSet, CellSet>>& heights,
                vesk::DistanceMethod m) {
    vesk::HeightScratch scratch;
    for (auto _ : state)
        for (const auto& [a, b] : heights) benchmark::DoNotOptimize(vesk::measure_height(a, b, scratch, m));
    state.counters["heights"] = static_cast<double>(heights.size());
}

template <class Make>
void add(const char* name, Make make) {
    static std::deque<std::pair<std::string, Shape>> keep;  // stable addresses
    keep.emplace_back(name, make());
    const Shape* s = &keep.back().second;
    for (auto [tag, m] : {std::pair{"field", vesk::DistanceMethod::Field}, std::pair{"search", vesk::DistanceMethod::Search},
                          std::pair{"auto", vesk::DistanceMethod::Auto}})
        benchmark::RegisterBenchmark((std::string(name) + "/" + tag).c_str(),
                                     [s, m = m](benchmark::State& st) { run(st, *s, m); })
            ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    for (int64_t share : {4, 8, 16, 32, 64, 1024})
        add(("scatter/" + std::to_string(share)).c_str(), [share] { return scatter(share); });
    add("dots", dots);
    add("lines", lines);
    add("diagonals", diagonals);
    add("ring", ring);
    if (std::getenv("VESK_GRADED_A") && std::getenv("VESK_GRADED_B")) {
        static const auto heights = corpus_heights();
        for (auto [tag, m] : {std::pair{"field", vesk::DistanceMethod::Field},
                              std::pair{"search", vesk::DistanceMethod::Search},
                              std::pair{"auto", vesk::DistanceMethod::Auto}})
            benchmark::RegisterBenchmark((std::string("corpus/") + tag).c_str(),
                                         [m = m](benchmark::State& st) { run_corpus(st, heights, m); })
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
