#include "vesk/analysis/graded.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "vesk/analysis/diff.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

__extension__ using Int128 = __int128;

// A distance as reported: the square root of the integer squared distance, times r.
inline double distance_um(int64_t squared, double r) { return std::sqrt(static_cast<double>(squared)) * r; }

// Index of the reported percentile in a sorted list of n > 0 values.
uint64_t p95_index(uint64_t n) {
    auto k = static_cast<uint64_t>(std::ceil(0.95 * static_cast<double>(n)));
    if (k > 0) --k;
    return std::min(k, n - 1);
}

// Calls f for every cell of `from` that is not in `other`, in cell order.
template <class F>
void for_each_missing(const CellSet& from, const CellSet& other, F&& f) {
    const Cell* po = other.data();
    const Cell* const eo = po + other.size();
    for (const Cell& c : from) {
        while (po != eo && *po < c) ++po;
        if (po != eo && *po == c) continue;
        f(c);
    }
}

// Appends, for every cell of `from` that is not in `other` (in cell order), the field's
// value there.
template <class T>
void append_missing(const CellSet& from, const CellSet& other, const T* values, const CellBox& box, uint64_t w,
                    std::vector<int64_t>& out) {
    for_each_missing(from, other, [&](const Cell& c) {
        const uint64_t k = static_cast<uint64_t>(c.i - box.i0) + static_cast<uint64_t>(c.j - box.j0) * w;
        out.push_back(static_cast<int64_t>(values[k]));
    });
}

// The search is tried when the cells it handles are at most this share of the box: per
// cell it costs some 16 times a field's per-position work on scattered cells (measured
// in bench/distance_methods_bench.cpp), and much less on beads, whose cells come in order.
constexpr uint64_t kSearchShare = 16;

// Appends the distances of the cells of `from` missing from `other` (there are `missing`
// of them) to the nearest cell of `other`, by the method chosen for them.
void measure_missing(const CellSet& from, const CellSet& other, uint64_t missing, const CellBox& box,
                     uint64_t area, HeightScratch& scratch, DistanceMethod method, std::vector<int64_t>& out) {
    bool search = method == DistanceMethod::Search;
    if (method == DistanceMethod::Auto) {
        const Int128 cells = static_cast<Int128>(missing) + other.size();
        search = cells * kSearchShare <= static_cast<Int128>(area);
    }
    if (search) {
        // Visits beyond the field's cost mean a set the tree serves badly (positions
        // about equally far from many cells): measured by the field instead, unless forced.
        const uint64_t budget =
            method == DistanceMethod::Search ? UINT64_MAX : scratch.search_visits_per_box_cell * area;
        const std::size_t start = out.size();
        scratch.nearest.build(other, box);
        uint64_t work = 0;
        bool done = true;
        for_each_missing(from, other, [&](const Cell& c) {
            if (!done) return;
            out.push_back(scratch.nearest.squared_to_nearest(c, work));
            done = work <= budget;
        });
        if (done) return;
        out.resize(start);
    }
    scratch.field.compute(other, box);
    const uint64_t w = scratch.field.width();
    scratch.field.visit([&](const auto* v) { append_missing(from, other, v, box, w, out); });
}

// Squared distances sorted ascending, as (value, count) runs: enough for the percentile
// and the maximum of any concatenation of lists.
using Runs = std::vector<std::pair<int64_t, uint64_t>>;

Runs runs_of_sorted(const std::vector<int64_t>& sorted) {
    Runs out;
    for (int64_t v : sorted) {
        if (out.empty() || out.back().first != v)
            out.emplace_back(v, 1);
        else
            ++out.back().second;
    }
    return out;
}

Runs merge_runs(const Runs& x, const Runs& y) {
    Runs out;
    out.reserve(x.size() + y.size());
    std::size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        if (j == y.size() || (i < x.size() && x[i].first < y[j].first)) {
            out.push_back(x[i++]);
        } else if (i == x.size() || y[j].first < x[i].first) {
            out.push_back(y[j++]);
        } else {
            out.emplace_back(x[i].first, x[i].second + y[j].second);
            ++i;
            ++j;
        }
    }
    return out;
}

// The value at position k of the sorted list the runs describe.
int64_t runs_at(const Runs& runs, uint64_t k) {
    for (const auto& [v, count] : runs) {
        if (k < count) return v;
        k -= count;
    }
    return runs.back().first;
}

struct HeightResult {
    LayerGraded layer;
    std::vector<int64_t> squared;  // in report order, for the overall mean
    Runs runs;                     // sorted, for the overall percentile and maximum
};

// Worker-local storage for measuring heights, reused across heights and calls (by the
// report and both verdicts); an unusually large box gives its memory back afterwards.
constexpr std::size_t kKeepFieldBytes = std::size_t{16} << 20;

HeightScratch& worker_scratch() {
    thread_local HeightScratch scratch;
    return scratch;
}

HeightResult measure(const HeightGroups& groups, std::size_t g, int64_t r) {
    HeightResult out;
    out.layer.z_um = groups.z(g);
    const CellSet a = groups.cells_a(g, r);
    const CellSet b = groups.cells_b(g, r);
    HeightDistances hd;
    {
        HeightScratch& scratch = worker_scratch();
        hd = measure_height(a, b, scratch);
        scratch.trim(kKeepFieldBytes);
    }
    out.layer.unmatched_cells = hd.unmatched;
    const uint64_t n = hd.squared.size();
    out.layer.differing_cells = n;
    if (n != 0) {
        const double rd = static_cast<double>(r);
        double sum = -0.0;
        for (int64_t d : hd.squared) sum += distance_um(d, rd);
        out.layer.mean_um = sum / static_cast<double>(n);
        // sqrt and the product with r never reverse the order of two squared distances,
        // so sorting the integers sorts the distances.
        std::vector<int64_t> sorted = hd.squared;
        std::sort(sorted.begin(), sorted.end());
        out.layer.p95_um = distance_um(sorted[p95_index(n)], rd);
        out.layer.max_um = distance_um(sorted.back(), rd);
        out.runs = runs_of_sorted(sorted);
    }
    out.squared = std::move(hd.squared);
    return out;
}

}  // namespace

void HeightScratch::trim(std::size_t keep) {
    if (field.bytes_held() > keep) field.release();
    if (nearest.bytes_held() > keep) nearest.release();
}

HeightDistances measure_height(const CellSet& a, const CellSet& b, HeightScratch& scratch, DistanceMethod method) {
    HeightDistances out;
    if (a.empty() || b.empty()) {
        out.unmatched = a.size() + b.size();
        return out;
    }
    // Bounding box of both sets; sets are sorted by i, so only j needs a scan.
    CellBox box;
    box.i0 = std::min(a.front().i, b.front().i);
    box.i1 = std::max(a.back().i, b.back().i);
    box.j0 = a.front().j;
    box.j1 = a.front().j;
    for (const CellSet* s : {&a, &b})
        for (const Cell& c : *s) {
            box.j0 = std::min(box.j0, c.j);
            box.j1 = std::max(box.j1, c.j);
        }
    const Int128 w = static_cast<Int128>(box.i1) - box.i0 + 1;
    const Int128 h = static_cast<Int128>(box.j1) - box.j0 + 1;
    const auto limit = static_cast<Int128>(kGradedMaxBoxCells);
    const CellCounts counts = count_cells(a, b);
    if (w > limit || h > limit || w * h > limit) {
        out.unmatched = counts.only_in_a + counts.only_in_b;
        return out;
    }
    out.squared.reserve(counts.only_in_a + counts.only_in_b);
    const auto area = static_cast<uint64_t>(w * h);
    if (counts.only_in_a != 0) measure_missing(a, b, counts.only_in_a, box, area, scratch, method, out.squared);
    if (counts.only_in_b != 0) measure_missing(b, a, counts.only_in_b, box, area, scratch, method, out.squared);
    return out;
}

GradedReport graded(const lo::Program& a, const lo::Program& b, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    const double rd = static_cast<double>(r);
    const HeightGroups groups(a, b);
    GradedReport report;
    report.resolution_um = r;

    // Workers claim heights in ascending order and fold each finished height into the
    // overall statistics as soon as every lower height is folded, then drop its list.
    // The overall mean must add the distances in height order; folding at the frontier
    // keeps only the heights finished ahead of it (about one per worker), instead of the
    // lists of the whole plan, and needs no barrier between groups of heights.
    const std::size_t n = groups.size();
    report.per_layer.resize(n);
    std::vector<std::optional<HeightResult>> parked(n);
    std::mutex fold_mutex;
    std::size_t frontier = 0;
    double sum = -0.0;
    Runs runs;
    std::atomic<std::size_t> next{0};
    pool::for_each_index(std::min(n, pool::concurrency()), [&](std::size_t) {
        for (;;) {
            const std::size_t g = next.fetch_add(1, std::memory_order_relaxed);
            if (g >= n) return;
            HeightResult done = measure(groups, g, r);
            const std::lock_guard<std::mutex> lock(fold_mutex);
            parked[g] = std::move(done);
            for (; frontier < n && parked[frontier]; ++frontier) {
                HeightResult& h = *parked[frontier];
                for (int64_t d : h.squared) sum += distance_um(d, rd);
                if (!h.runs.empty()) runs = runs.empty() ? std::move(h.runs) : merge_runs(runs, h.runs);
                report.differing_cells += h.layer.differing_cells;
                report.unmatched_cells += h.layer.unmatched_cells;
                report.per_layer[frontier] = h.layer;
                parked[frontier].reset();
            }
        }
    });
    if (report.differing_cells != 0) {
        report.mean_um = sum / static_cast<double>(report.differing_cells);
        report.p95_um = distance_um(runs_at(runs, p95_index(report.differing_cells)), rd);
        report.max_um = distance_um(runs.back().first, rd);
    }
    return report;
}

bool preserves_within(const GradedReport& report, double epsilon_um) {
    return report.unmatched_cells == 0 && epsilon_um >= report.max_um;
}

double graded_max_um(const lo::Program& a, const lo::Program& b, int64_t resolution_um) {
    // Only the largest squared distance of each height is kept: no statistics, no lists
    // beyond the height being measured.
    const int64_t r = effective_resolution(resolution_um);
    const HeightGroups groups(a, b);
    const std::vector<int64_t> largest = pool::map<int64_t>(groups.size(), [&](std::size_t g) {
        const CellSet sa = groups.cells_a(g, r);
        const CellSet sb = groups.cells_b(g, r);
        HeightScratch& scratch = worker_scratch();
        const HeightDistances hd = measure_height(sa, sb, scratch);
        scratch.trim(kKeepFieldBytes);
        return hd.squared.empty() ? int64_t{-1} : *std::max_element(hd.squared.begin(), hd.squared.end());
    });
    const int64_t top = largest.empty() ? -1 : *std::max_element(largest.begin(), largest.end());
    return top < 0 ? 0.0 : distance_um(top, static_cast<double>(r));
}

bool preserves_within(const lo::Program& a, const lo::Program& b, double epsilon_um, int64_t resolution_um) {
    // The verdict is false as soon as one height has an unmatched cell or a distance
    // beyond epsilon (a NaN epsilon holds for none); heights after that are not measured.
    const int64_t r = effective_resolution(resolution_um);
    const double rd = static_cast<double>(r);
    const HeightGroups groups(a, b);
    std::atomic<bool> fails{false};
    pool::for_each_index(groups.size(), [&](std::size_t g) {
        if (fails.load(std::memory_order_relaxed)) return;
        const CellSet sa = groups.cells_a(g, r);
        const CellSet sb = groups.cells_b(g, r);
        HeightScratch& scratch = worker_scratch();
        const HeightDistances hd = measure_height(sa, sb, scratch);
        scratch.trim(kKeepFieldBytes);
        bool ok = hd.unmatched == 0;
        if (ok && !hd.squared.empty())
            ok = epsilon_um >= distance_um(*std::max_element(hd.squared.begin(), hd.squared.end()), rd);
        if (!ok) fails.store(true, std::memory_order_relaxed);
    });
    // epsilon_um >= max_um, whose value is 0.0 when nothing was measured.
    return !fails.load() && epsilon_um >= 0.0;
}

namespace {

void write_stats(json::Writer& w, double mean, double p95, double max, uint64_t differing, uint64_t unmatched) {
    w.key("mean_um");
    w.f64(mean);
    w.key("p95_um");
    w.f64(p95);
    w.key("max_um");
    w.f64(max);
    w.key("differing_cells");
    w.u64(differing);
    w.key("unmatched_cells");
    w.u64(unmatched);
}

}  // namespace

std::string graded_report_to_json(const GradedReport& report) {
    // About 190 bytes per layer object.
    json::Writer w(256 + 200 * report.per_layer.size());
    w.begin_object();
    w.key("resolution_um");
    w.i64(report.resolution_um);
    write_stats(w, report.mean_um, report.p95_um, report.max_um, report.differing_cells, report.unmatched_cells);
    w.key("per_layer");
    w.begin_array();
    for (const LayerGraded& l : report.per_layer) {
        w.begin_object();
        w.key("z_um");
        w.i64(l.z_um);
        write_stats(w, l.mean_um, l.p95_um, l.max_um, l.differing_cells, l.unmatched_cells);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace vesk
