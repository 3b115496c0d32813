// verify_batch scaling against the machine's own capacity, measured in the same run.
//
// Work: 64 edited copies of a real 100-layer plan (the first 100 layers of a sliced boat
// from the corpus) verified against the plan at 200 um. Most copies carry legal edits that
// keep the material (reversals, swaps, splits...), every third one extrusion shifted by a
// cell, every fifth one extrusion dropped.
//
//   one thread    verify_batch with the pool capped at one thread
//   all threads   verify_batch with the default pool
//   capacity      N independent processes (N = the pool's default concurrency), each
//                 verifying the same batch on one thread, started together: N x one-thread
//                 time / wall time is the speed-up the machine can give this work at best
//
// Repetitions interleave the one-thread and all-thread runs so that a change in CPU steal
// hits both. Prints min/median/max, plus system time and page faults of the parent.
//
//   VESK_CORPUS        folder of the corpus (default: ../shared/corpus/gcode beside the checkout)
//   VESK_BATCH_REPS    repetitions (default 7), VESK_CAPACITY_REPS rounds of copies (default 5)
//   VESK_BATCH_SIZE    candidates (default 64), VESK_BATCH_LAYERS layers kept (default 100)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/passes/actions.hpp"
#include "vesk/analysis/verify.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : fallback;
}

std::filesystem::path input_file() {
    namespace fs = std::filesystem;
    fs::path dir = bench::source_root().parent_path() / "shared" / "corpus" / "gcode";
    if (const char* env = std::getenv("VESK_CORPUS")) dir = env;
    fs::path p = dir / "dialect-a-prusaslicer-2.6-benchy.gcode";
    return fs::exists(p) ? p : bench::largest_input();
}

struct Work {
    std::string source;
    lo::Program reference;
    std::vector<lo::Program> candidates;
};

// Deterministic, so that every copy process builds the same batch.
Work make_work() {
    Work w;
    w.source = input_file().filename().string();
    lo::Program p = parse_gcode(bench::read_file(input_file())).program;
    const std::size_t keep = static_cast<std::size_t>(env_or("VESK_BATCH_LAYERS", 100));
    if (p.layers.size() > keep) p.layers.resize(keep);
    w.reference = p;
    std::vector<std::size_t> depositing;
    for (std::size_t l = 0; l < p.layers.size(); ++l)
        for (const auto& tp : p.layers[l].toolpaths)
            if (tp.kind.is_extrude() && !tp.path.points.empty()) {
                depositing.push_back(l);
                break;
            }
    const long n = env_or("VESK_BATCH_SIZE", 64);
    for (long k = 0; k < n; ++k) {
        lo::Program c = p;
        for (long step = 0; step < k % 4; ++step) {
            const uint64_t count = count_actions(c);
            Action a;
            if (count && nth_action(c, static_cast<uint64_t>(k * 7919 + step) % count, a)) (void)apply_action(c, a);
        }
        if ((k % 3 == 2 || k % 5 == 4) && !depositing.empty()) {
            auto& tps = c.layers[depositing[static_cast<std::size_t>(k * 31) % depositing.size()]].toolpaths;
            auto it = std::find_if(tps.begin(), tps.end(),
                                   [](const lo::Toolpath& t) { return t.kind.is_extrude() && !t.path.points.empty(); });
            if (k % 3 == 2) {
                for (Point& pt : it->path.points) pt.x += 200;
            } else {
                tps.erase(it);
            }
        }
        w.candidates.push_back(std::move(c));
    }
    return w;
}

double run_once(const Work& w, std::vector<bool>* verdicts = nullptr) {
    const auto t0 = Clock::now();
    std::vector<bool> v = verify_batch(w.candidates, w.reference, 200);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (verdicts) *verdicts = std::move(v);
    return s;
}

struct Stats {
    double min, median, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void print(const char* label, const Stats& s, const char* unit) {
    std::printf("  %-34s min %8.3f  median %8.3f  max %8.3f %s\n", label, s.min, s.median, s.max, unit);
}

struct Usage {
    double user, sys;
    long minflt, majflt;
};
Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return {sec(u.ru_utime), sec(u.ru_stime), u.ru_minflt, u.ru_majflt};
}

// Child: builds the batch, says "ready", then runs it on one thread for every byte read.
int copy_main() {
    const Work w = make_work();
    pool::set_max_threads(1);
    run_once(w);  // warm: allocator and caches as in the parent's runs
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    while (read(0, &go, 1) == 1) {
        std::printf("%.9f\n", run_once(w));
        std::fflush(stdout);
    }
    return 0;
}

struct Copy {
    pid_t pid;
    int go_fd;
    FILE* out;
};

std::vector<Copy> spawn_copies(std::size_t n, const char* self) {
    std::vector<Copy> copies;
    for (std::size_t k = 0; k < n; ++k) {
        // Close-on-exec: a copy must not inherit the other copies' pipes, or closing the
        // parent's end would never reach them.
        int go[2], back[2];
        if (pipe2(go, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) std::exit(2);
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(go[0], 0);
            dup2(back[1], 1);
            close(go[1]);
            close(back[0]);
            execl(self, self, "--copy", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(go[0]);
        close(back[1]);
        copies.push_back(Copy{pid, go[1], fdopen(back[0], "r")});
    }
    char line[64];
    for (auto& c : copies)
        if (!std::fgets(line, sizeof line, c.out)) std::exit(3);  // "ready"
    return copies;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--copy") return copy_main();

    const Work w = make_work();
    const std::size_t threads = pool::concurrency();
    std::vector<bool> verdicts;
    run_once(w, &verdicts);  // warm the pool
    const long same = std::count(verdicts.begin(), verdicts.end(), true);
    std::printf("verify_batch: %zu candidates of %s (%zu layers) at 200 um; %ld verdicts true, %ld false\n",
                w.candidates.size(), w.source.c_str(), w.reference.layers.size(), same,
                static_cast<long>(verdicts.size()) - same);
    std::printf("pool concurrency %zu\n", threads);
    std::fflush(stdout);

    const long reps = env_or("VESK_BATCH_REPS", 7);
    std::vector<double> t1, tn, sys1, sysn, flt1, fltn;
    for (long r = 0; r < reps; ++r) {
        pool::set_max_threads(1);
        Usage a = usage();
        t1.push_back(run_once(w));
        Usage b = usage();
        pool::set_max_threads(0);
        tn.push_back(run_once(w));
        Usage c = usage();
        sys1.push_back(b.sys - a.sys);
        sysn.push_back(c.sys - b.sys);
        flt1.push_back(static_cast<double>(b.minflt - a.minflt));
        fltn.push_back(static_cast<double>(c.minflt - b.minflt));
    }
    const Stats s1 = stats(t1), sn = stats(tn);
    std::vector<double> speedup;
    for (long r = 0; r < reps; ++r) speedup.push_back(t1[r] / tn[r]);

    const std::size_t n = threads;
    std::vector<Copy> copies = spawn_copies(n, "/proc/self/exe");
    const long rounds = env_or("VESK_CAPACITY_REPS", 5);
    std::vector<double> walls, per_copy, capacity;
    for (long r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (auto& c : copies)
            if (write(c.go_fd, "g", 1) != 1) return 4;
        char line[64];
        for (auto& c : copies) {
            if (!std::fgets(line, sizeof line, c.out)) return 5;
            per_copy.push_back(std::strtod(line, nullptr));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        walls.push_back(wall);
        capacity.push_back(static_cast<double>(n) * s1.median / wall);
    }
    for (auto& c : copies) {
        close(c.go_fd);
        std::fclose(c.out);
        waitpid(c.pid, nullptr, 0);
    }
    const Stats cap = stats(capacity);
    std::vector<double> fraction;
    for (double s : speedup) fraction.push_back(s / cap.median);

    std::printf("\nwall time, %ld repetitions:\n", reps);
    print("one thread", s1, "s");
    print("all threads", sn, "s");
    print("speed-up all/one", stats(speedup), "x");
    std::printf("\ncapacity: %zu one-thread copies at once, %ld rounds:\n", n, rounds);
    print("wall time of the round", stats(walls), "s");
    print("time of one copy", stats(per_copy), "s");
    print("capacity = N x one-thread / wall", cap, "x");
    std::printf("\n");
    print("speed-up / capacity (median)", stats(fraction), "");
    std::printf("\nparent, per run:\n");
    print("system time, one thread", stats(sys1), "s");
    print("system time, all threads", stats(sysn), "s");
    print("minor page faults, one thread", stats(flt1), "");
    print("minor page faults, all threads", stats(fltn), "");
    std::printf("candidates per second, all threads: median %.1f\n",
                static_cast<double>(w.candidates.size()) / sn.median);
    return 0;
}
