// Voxel geometry throughput, scaling and memory, on the largest corpus file.
//
//   voxelize at 200 um (VESK_VOXEL_RES overrides): voxels per second, all cores and one;
//     the denotation alone beside it, so that the extrusion's share shows
//   rot_x90 (and rot_y90, rot_z90) of that set: voxels per second
//   rotate_bounds at 0.3 rad about X and Y: candidates per second, for both lookups
//     (binary search within slices, hash set), one thread and all; scaling on 1..all
//     threads beside the machine's capacity (as many independent one-thread copies)
//   memory of one rotate_bounds call: peak heap bytes above the input set, page faults
//   the voxel-set JSON writer and reader
//
// Every figure is min / median / max of VESK_BENCH_REPS runs (default 7): the machine may
// be shared. VESK_VOXEL_SECTIONS picks sections (comma-separated: voxelize, turns, json,
// bounds, hash, scaling, memory; default all). The scaling table runs on a slab of the set
// (VESK_VOXEL_SLAB, default 1/8 of its voxels) so that one copy per core fits in memory.
// Usage: voxel_bench [gcode file]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/geometry/voxel.hpp"
#include "vesk/geometry/voxel_detail.hpp"

// Heap accounting: bytes live now and the peak since the last reset.
namespace {
std::atomic<long long> g_live{0}, g_peak{0};
void note_alloc(void* p) {
    if (!p) return;
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void note_free(void* p) {
    if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) /
                                                                   static_cast<std::size_t>(a) *
                                                                   static_cast<std::size_t>(a));
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

int reps() {
    const char* r = std::getenv("VESK_BENCH_REPS");
    return r ? std::max(1, std::atoi(r)) : 7;
}

struct Stats {
    double min, med, max;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Seconds per call, repeated.
Stats time_it(const std::function<void()>& f, int n = reps()) {
    std::vector<double> t;
    for (int k = 0; k < n; ++k) {
        const auto t0 = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return stats(t);
}

// Rate per second of `items` from seconds (min time gives max rate).
void print_rate(const char* what, const Stats& s, double items, const char* unit) {
    std::printf("  %-44s %9.4f / %9.4f / %9.4f s   %8.2f / %8.2f / %8.2f M%s/s\n", what, s.min, s.med, s.max,
                items / s.max / 1e6, items / s.med / 1e6, items / s.min / 1e6, unit);
}

// The candidates of the bounds, enumerated literally (the bench's own count). About Y on
// the triples (j, k, i) about X, which gives the same candidates. About X a voxel's
// candidates keep its i, so duplicates are merged one slice at a time.
std::size_t count_candidates(const VoxelSet& in, double radians, bool axis_x) {
    VoxelSet permuted;
    if (!axis_x) {
        for (const Voxel& v : in) permuted.push_back({v.j, v.k, v.i});
        std::sort(permuted.begin(), permuted.end());
    }
    const VoxelSet& a = axis_x ? in : permuted;
    const double s = std::sin(radians), c = std::cos(radians);
    std::vector<std::pair<int64_t, int64_t>> slice;
    std::size_t total = 0;
    for (std::size_t q = 0; q < a.size();) {
        slice.clear();
        std::size_t e = q;
        for (; e < a.size() && a[e].i == a[q].i; ++e) {
            const Voxel& v = a[e];
            double mn[2] = {1e308, 1e308}, mx[2] = {-1e308, -1e308};
            for (int b = 0; b < 4; ++b) {
                const double y = static_cast<double>(v.j + (b & 1)), z = static_cast<double>(v.k + (b >> 1));
                const double r[2] = {c * y - s * z, s * y + c * z};
                for (int d = 0; d < 2; ++d) mn[d] = std::min(mn[d], r[d]), mx[d] = std::max(mx[d], r[d]);
            }
            for (auto y = static_cast<int64_t>(std::floor(mn[0])); y < static_cast<int64_t>(std::ceil(mx[0])); ++y)
                for (auto z = static_cast<int64_t>(std::floor(mn[1])); z < static_cast<int64_t>(std::ceil(mx[1]));
                     ++z)
                    slice.emplace_back(y, z);
        }
        std::sort(slice.begin(), slice.end());
        total += static_cast<std::size_t>(std::unique(slice.begin(), slice.end()) - slice.begin());
        q = e;
    }
    return total;
}

// Resident memory from /proc/self/status: the current and the peak since the last reset.
long long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::atoll(line.c_str() + n + 1);
    return -1;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool section(const char* name) {
    const char* env = std::getenv("VESK_VOXEL_SECTIONS");
    if (!env) return true;
    const std::string list = std::string(",") + env + ",";
    return list.find(std::string(",") + name + ",") != std::string::npos;
}

struct Usage {
    double user, sys;
    long minflt, majflt;
};
Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6, u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6,
            u.ru_minflt, u.ru_majflt};
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path file = argc > 1 ? std::filesystem::path(argv[1]) : bench::largest_input();
    const char* res_env = std::getenv("VESK_VOXEL_RES");
    const int64_t r = res_env ? std::atoll(res_env) : 200;
    const lo::Program plan = parse_gcode(bench::read_file(file)).program;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("input: %s, %zu layers; grid %lld um; %zu hardware threads; %d runs, min / median / max\n",
                file.filename().c_str(), plan.layers.size(), static_cast<long long>(r), cores, reps());

    VoxelSet set = voxelize(plan, r);
    const double nv = static_cast<double>(set.size());
    std::size_t cells = 0;
    for (const auto& l : denote(plan, r)) cells += l.cells.size();
    std::printf("\nvoxelize: %zu voxels from %zu cells (set %.1f MB)\n", set.size(), cells,
                nv * sizeof(Voxel) / 1e6);
    if (section("voxelize")) {
        print_rate("voxelize, all threads", time_it([&] { (void)voxelize(plan, r); }), nv, "voxels");
        print_rate("  of which denote, all threads", time_it([&] { (void)denote(plan, r); }), nv, "voxels");
        pool::set_max_threads(1);
        print_rate("voxelize, one thread", time_it([&] { (void)voxelize(plan, r); }), nv, "voxels");
        print_rate("  of which denote, one thread", time_it([&] { (void)denote(plan, r); }), nv, "voxels");
        pool::set_max_threads(0);
    }

    if (section("turns")) {
        std::printf("\nquarter turns (calling thread):\n");
        print_rate("rot_x90", time_it([&] { (void)rot_x90(set); }), nv, "voxels");
        print_rate("rot_y90", time_it([&] { (void)rot_y90(set); }), nv, "voxels");
        print_rate("rot_z90", time_it([&] { (void)rot_z90(set); }), nv, "voxels");
    }

    if (section("json")) {
        std::printf("\nvoxel-set JSON:\n");
        std::string text = voxel_set_to_json(set);
        print_rate("write", time_it([&] { (void)voxel_set_to_json(set); }), nv, "voxels");
        print_rate("read", time_it([&] { (void)voxel_set_from_json(text); }), nv, "voxels");
        std::printf("  text %.1f MB (%.1f bytes per voxel)\n", text.size() / 1e6, text.size() / nv);
    }

    const double angle = 0.3;
    for (bool axis_x : {true, false}) {
        if (!section("bounds") && !section("hash")) break;
        const char* ax = axis_x ? "X" : "Y";
        const double nc = static_cast<double>(count_candidates(set, angle, axis_x));
        std::size_t inner = 0, outer = 0;
        {
            const RotationBounds b = rotate_bounds(set, angle, axis_x);
            inner = b.inner.size(), outer = b.outer.size();
        }
        std::printf("\nrotate_bounds at %.1f rad about %s: %.0f candidates (%.2f per voxel), inner %zu, outer %zu\n",
                    angle, ax, nc, nc / nv, inner, outer);
        for (auto lk : {detail::Lookup::SortedSlices, detail::Lookup::HashSet}) {
            const bool hash = lk == detail::Lookup::HashSet;
            if (!section(hash ? "hash" : "bounds")) continue;
            const char* name = hash ? "hash set" : "binary search in slices";
            auto run = [&] { (void)detail::rotate_bounds_with(set, angle, axis_x, lk); };
            pool::set_max_threads(1);
            print_rate((std::string(name) + ", one thread").c_str(), time_it(run), nc, "cand");
            pool::set_max_threads(0);
            print_rate((std::string(name) + ", all threads").c_str(), time_it(run), nc, "cand");
        }
    }

    // Scaling of the default lookup against the machine's capacity: n copies of the
    // one-thread call running at once on n plain threads (the pool capped at one thread,
    // so each copy runs on its own thread). On a slab of whole slices of the set, so that
    // the copies' results fit in memory together.
    if (section("scaling")) {
        const char* slab_env = std::getenv("VESK_VOXEL_SLAB");
        const double frac = slab_env ? std::atof(slab_env) : 0.125;
        std::size_t b = static_cast<std::size_t>(set.size() * (0.5 - frac / 2));
        std::size_t e = std::min(set.size(), b + static_cast<std::size_t>(set.size() * frac));
        while (b > 0 && set[b - 1].i == set[b].i) --b;
        while (e < set.size() && e > 0 && set[e - 1].i == set[e].i) ++e;
        const VoxelSet slab(set.begin() + static_cast<std::ptrdiff_t>(b), set.begin() + static_cast<std::ptrdiff_t>(e));
        for (bool axis_x : {true, false}) {
            std::printf("\nrotate_bounds scaling about %s on a slab of %zu voxels (i %lld..%lld), median of %d: "
                        "speed-up over one thread\n",
                        axis_x ? "X" : "Y", slab.size(), static_cast<long long>(slab.front().i),
                        static_cast<long long>(slab.back().i), reps());
            std::printf("  %7s %12s %12s %10s   %s\n", "threads", "pool", "capacity", "pool/cap",
                        "one call s (pool) | n copies s (min/med/max)");
            pool::set_max_threads(1);
            const double one = time_it([&] { (void)rotate_bounds(slab, angle, axis_x); }).med;
            std::vector<std::size_t> counts;
            for (std::size_t n : {1, 2, 4, 8})
                if (n < cores) counts.push_back(n);
            counts.push_back(cores);
            for (std::size_t n : counts) {
                pool::set_max_threads(n);
                const Stats tp = time_it([&] { (void)rotate_bounds(slab, angle, axis_x); });
                pool::set_max_threads(1);
                const Stats tc = time_it([&] {
                    std::vector<std::thread> ts;
                    for (std::size_t q = 0; q < n; ++q)
                        ts.emplace_back([&] { (void)rotate_bounds(slab, angle, axis_x); });
                    for (auto& t : ts) t.join();
                });
                // Capacity: n units of work in tc seconds, against one unit in `one`.
                const double cap = one * static_cast<double>(n) / tc.med;
                std::printf("  %7zu %11.2fx %11.2fx %9.0f%%   %.3f/%.3f/%.3f | %.3f/%.3f/%.3f\n", n, one / tp.med, cap,
                            100.0 * (one / tp.med) / cap, tp.min, tp.med, tp.max, tc.min, tc.med, tc.max);
            }
        }
        pool::set_max_threads(0);
    }

    if (section("memory")) {
        std::printf("\nmemory of one rotate_bounds call at %.1f rad (input set %.1f MB):\n", angle,
                    nv * sizeof(Voxel) / 1e6);
        for (std::size_t threads : {std::size_t{1}, cores}) {
            for (bool axis_x : {true, false}) {
                pool::set_max_threads(threads);
                malloc_trim(0);
                const long long base = g_live.load();
                g_peak.store(base);
                const long long rss0 = status_kib("VmRSS:");
                reset_peak_rss();
                const Usage u0 = usage();
                const auto t0 = Clock::now();
                RotationBounds b = rotate_bounds(set, angle, axis_x);
                const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
                const Usage u1 = usage();
                const double hwm = (status_kib("VmHWM:") - rss0) * 1024.0;
                const double peak = static_cast<double>(g_peak.load() - base);
                const double kept = static_cast<double>(g_live.load() - base);
                const double in = nv * sizeof(Voxel);
                std::printf("  about %s, %2zu thread(s): peak heap %.1f MB = %.2f x input, peak resident +%.1f MB = "
                            "%.2f x (results %.2f x); %ld minor faults (%.1f per 4 KiB of peak heap); wall %.3f s, "
                            "user %.3f s, sys %.3f s\n",
                            axis_x ? "X" : "Y", threads, peak / 1e6, peak / in, hwm / 1e6, hwm / in, kept / in,
                            u1.minflt - u0.minflt, (u1.minflt - u0.minflt) / (peak / 4096), wall, u1.user - u0.user,
                            u1.sys - u0.sys);
            }
        }
        pool::set_max_threads(0);
    }
    return 0;
}
