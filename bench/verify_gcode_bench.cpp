// verify_gcode on the largest corpus file, split into its stages, at 200 um:
//
//   parse        G-code text to plan and diagnostics
//   pass         the travel-order pass on a copy of the plan (copy included)
//   of which copy  copying the plan alone
//   occupancy    occupancy of the plan and of the pass output, compared
//   deposit      deposit counts of both, compared
//   translation  the shifted copy, its occupancy and the cell-by-cell check
//   report       writing the JSON report
//   whole        verify_gcode end to end (its own run, for comparison with the sum)
//
// Also the pass against the parse time (the pass is quadratic in the extrusions of a
// layer, the parse linear in the text). min/median/max over VESK_REPS runs (default 7).
// Files given as arguments are measured instead of the largest corpus file.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "vesk/passes/travel_order.hpp"
#include "vesk/analysis/verify.hpp"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Stats {
    double min, median, max;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}
void print(const char* label, const std::vector<double>& v, double scale, const char* unit) {
    const Stats s = stats(v);
    std::printf("  %-26s min %9.2f  median %9.2f  max %9.2f %s\n", label, s.min * scale, s.median * scale,
                s.max * scale, unit);
}

void measure(const std::filesystem::path& path) {
    const std::string text = bench::read_file(path);
    const int64_t r = 200;
    const char* reps_env = std::getenv("VESK_REPS");
    const int reps = reps_env ? std::atoi(reps_env) : 7;

    std::vector<double> parse_s, copy_s, pass_s, occ_s, dep_s, translate_s, report_s, whole_s, ratio;
    std::size_t layers = 0, extrusions = 0;
    bool all_true = true;
    for (int k = 0; k < reps; ++k) {
        auto t0 = Clock::now();
        ParseResult parsed = parse_gcode(text);
        parse_s.push_back(since(t0));

        t0 = Clock::now();
        {
            const lo::Program copy = parsed.program;
            copy_s.push_back(since(t0));
        }
        t0 = Clock::now();
        const lo::Program passed = verification_pass(parsed.program);
        pass_s.push_back(since(t0));

        t0 = Clock::now();
        const Occupancy occ = denote(parsed.program, r);
        PassVerdicts v;
        v.occupancy = occ == denote(passed, r);
        occ_s.push_back(since(t0));
        t0 = Clock::now();
        v.deposit = denote_deposit(parsed.program, r) == denote_deposit(passed, r);
        dep_s.push_back(since(t0));

        t0 = Clock::now();
        const bool shifted = translation_invariant(parsed.program, r, &occ);
        translate_s.push_back(since(t0));

        VerifyGcodeReport rep;
        rep.has_geometry = parsed.diagnostics.extruding_toolpaths != 0;
        rep.diagnostics = parsed.diagnostics;
        rep.resolution_um = r;
        rep.pass_preserves_denotation = v.occupancy;
        rep.pass_preserves_deposit = v.deposit;
        rep.translation_invariant = shifted;
        t0 = Clock::now();
        const std::string json = verify_gcode_report_to_json(rep);
        report_s.push_back(since(t0));
        all_true = all_true && v.occupancy && v.deposit && shifted && !json.empty();

        t0 = Clock::now();
        const VerifyGcodeReport whole = verify_gcode(text, r);
        whole_s.push_back(since(t0));
        all_true = all_true && whole.pass_preserves_denotation;

        ratio.push_back(pass_s.back() / parse_s.back());
        layers = parsed.program.layers.size();
        extrusions = lo::extruding_toolpath_count(parsed.program);
    }

    // Process totals so far (cumulative over the files measured).
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("verify_gcode on %s: %zu bytes, %zu layers, %zu extrusions, %d runs, verdicts %s\n",
                path.filename().c_str(), text.size(), layers, extrusions, reps, all_true ? "all true" : "NOT all true");
    print("parse", parse_s, 1e3, "ms");
    print("pass", pass_s, 1e3, "ms");
    print("  of which copy", copy_s, 1e3, "ms");
    print("occupancy, both plans", occ_s, 1e3, "ms");
    print("deposit, both plans", dep_s, 1e3, "ms");
    print("translation check", translate_s, 1e3, "ms");
    print("report", report_s, 1e6, "us");
    print("whole verify_gcode", whole_s, 1e3, "ms");
    print("pass / parse", ratio, 1.0, "");
    std::printf("  process: user %.2f s, system %.2f s, minor faults %ld, major faults %ld\n",
                static_cast<double>(u.ru_utime.tv_sec) + u.ru_utime.tv_usec * 1e-6,
                static_cast<double>(u.ru_stime.tv_sec) + u.ru_stime.tv_usec * 1e-6, u.ru_minflt, u.ru_majflt);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        measure(bench::largest_input());
        return 0;
    }
    for (int k = 1; k < argc; ++k) measure(argv[k]);
    return 0;
}
