/*
 * Measures a plan by toolpath counts, deposited cells, travels that cross deposited cells, and
 * extruded volume, and writes each result as JSON. The cell-based measures first pass the
 * requested resolution through effective_resolution and report the value they used. Collisions and
 * volumes are worked out per layer in parallel, then totalled in layer order on the calling
 * thread, so the floating-point volume total does not depend on scheduling. Volume has a dense and
 * a sorted path that must add the same numbers in the same order.
 */
#include "vesk/analysis/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vesk/denote/denote.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

ProgramStats program_stats(const lo::Program& p) {
    ProgramStats s;
    s.layers = p.layers.size();
    s.extruding_toolpaths = lo::extruding_toolpath_count(p);
    s.travel_toolpaths = lo::travel_toolpath_count(p);
    s.travel_distance_um = lo::travel_distance_um(p);
    return s;
}

DepositStats deposit_stats(const lo::Program& p, int64_t resolution_um) {
    DepositStats s;
    s.resolution_um = effective_resolution(resolution_um);
    const Deposit dep = denote_deposit(p, s.resolution_um);
    for (const auto& layer : dep)
        for (const auto& [cell, e] : layer.counts) {
            // Cells with multiplicities 1, 3 and 2 give 3 total cells, 2 over-deposited, 3
            // redeposited (0 + 2 + 1) and a maximum of 3. The subtraction is unsigned in effect,
            // so it relies on multiplicities of at least 1.
            ++s.total_cells;
            s.over_deposited_cells += e > 1;
            s.redeposited_cells += e - 1;
            s.max_multiplicity = std::max(s.max_multiplicity, e);
        }
    return s;
}

namespace {

// The two-point minimum also guarantees that front() and back() exist where layer_crossings reads
// them.
bool counts_as_travel(const lo::Toolpath& tp) { return tp.kind.is_travel() && tp.path.points.size() >= 2; }

// Occupied cells of the layer that its travels pass through; r >= 1.
uint64_t layer_crossings(const lo::Layer& layer, int64_t r) {
    // Checked first because rasterizing the whole layer is wasted work when no travel could cross
    // it.
    if (std::none_of(layer.toolpaths.begin(), layer.toolpaths.end(), counts_as_travel)) return 0;
    const CellSet occupied = denote_layer(layer, r).cells;
    if (occupied.empty()) return 0;
    uint64_t n = 0;
    CellAccumulator acc;
    for (const auto& tp : layer.toolpaths) {
        if (!counts_as_travel(tp)) continue;
        rasterize_path(acc, tp.path, 0, r);  // the centreline: half-width 0 per segment
        const CellSet line = acc.take();
        // The cells where a travel starts and ends are exempt, since a travel normally begins and
        // finishes on deposited material. Crossings are counted per travel, so two travels through
        // one cell add 2.
        const Cell start = cell_of(tp.path.points.front(), r);
        const Cell end = cell_of(tp.path.points.back(), r);
        // Both lists are sorted: the search only ever moves forward.
        auto it = occupied.begin();
        for (const Cell& c : line) {
            it = std::lower_bound(it, occupied.end(), c);
            // All remaining cells of the line sort after the last occupied one, so no further
            // match is possible.
            if (it == occupied.end()) break;
            if (*it == c && c != start && c != end) ++n;
        }
    }
    return n;
}

// Segment displacement as doubles: the integer difference, or the correctly rounded wide
// difference where it does not fit in 64 bits.
inline double delta(int64_t a, int64_t b) {
    int64_t d;
    if (!__builtin_sub_overflow(b, a, &d)) [[likely]]
        return static_cast<double>(d);
    return static_cast<double>(static_cast<__int128>(b) - static_cast<__int128>(a));
}

// Largest box whose cells get a dense array of volumes (8 bytes each).
constexpr uint64_t kDenseVolumeCells = uint64_t{1} << 22;

struct VolumeScratch {
    CellAccumulator acc;
    std::vector<double> dense;
    budget::Vector<std::pair<Cell, double>> entries;
};

// Every segment's cells with their share of its volume, in segment order.
template <class F>
void for_each_share(const lo::Layer& layer, int64_t r, int64_t d, CellAccumulator& acc, F&& f) {
    // Converts micrometres to millimetres so that shares come out in cubic millimetres. With width
    // 400, height 200 and a segment of 10000, the area is 0.4 * 0.2 = 0.08 mm2 and the volume 0.8
    // mm3; spread over 50 cells, each gets 0.016.
    const double height_mm = static_cast<double>(d) / 1000.0;
    for (const auto& tp : layer.toolpaths) {
        if (!tp.kind.is_extrude()) continue;
        // A width below 1 counts as 0: the segment's cells are still visited, but with a share of
        // zero.
        const double w = tp.width_um < 1 ? 0.0 : static_cast<double>(tp.width_um);
        const double area = (w / 1000) * height_mm;
        const double hw = w * 0.5;
        const auto& pts = tp.path.points;
        for (std::size_t k = 1; k < pts.size(); ++k) {
            rasterize_segment(acc, pts[k - 1], pts[k], hw, r);
            const CellSet cells = acc.take();
            if (cells.empty()) continue;
            const double dx = delta(pts[k - 1].x, pts[k].x), dy = delta(pts[k - 1].y, pts[k].y);
            const double L = std::sqrt(dy * dy + dx * dx) / 1000;
            const double share = (L * area) / static_cast<double>(cells.size());
            f(cells, share);
        }
    }
}

// Volume of one layer: the per-cell sums (each in segment order) added in cell order from
// -0.0. Dense boxes accumulate in an array in cell order; adding the untouched cells' +0.0
// changes no sum once something was added, so only the empty layer needs telling apart.
double layer_volume(const lo::Layer& layer, int64_t r, int64_t d, VolumeScratch& s) {
    // A first pass finds the bounding box before any volume is added, because the array's size and
    // indexing depend on it. It must use the same toolpaths, half-widths and resolution as
    // for_each_share.
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths) {
        if (!tp.kind.is_extrude()) continue;
        const double hw = (tp.width_um < 1 ? 0.0 : static_cast<double>(tp.width_um)) * 0.5;
        const auto& pts = tp.path.points;
        for (std::size_t k = 1; k < pts.size(); ++k) extent.add_segment(pts[k - 1], pts[k], hw, r);
    }
    if (extent.box.empty()) return -0.0;
    const CellBox box = extent.box;
    const uint64_t area = box.area();
    // The second test keeps sparse layers, such as one long diagonal, off the array: with 1000
    // candidates the box may hold at most 4 * 1000 + 4096 = 8096 cells.
    if (area <= kDenseVolumeCells && static_cast<double>(area) <= 4.0 * extent.candidates + 4096.0) {
        const uint64_t rows = static_cast<uint64_t>(box.j1 - box.j0) + 1;
        s.dense.assign(static_cast<std::size_t>(area), 0.0);
        bool any = false, outside = false;
        for_each_share(layer, r, d, s.acc, [&](const CellSet& cells, double share) {
            any = true;
            for (const Cell& c : cells) {
                if (c.i < box.i0 || c.i > box.i1 || c.j < box.j0 || c.j > box.j1) {
                    outside = true;
                    continue;
                }
                // Cells with the same i lie together, ordered by j. For i0 = 2, j0 = 5 and j1 = 7
                // there are 3 rows, so cell (3, 6) lands at 1 * 3 + 1 = 4.
                s.dense[static_cast<uint64_t>(c.i - box.i0) * rows + static_cast<uint64_t>(c.j - box.j0)] += share;
            }
        });
        // If a cell fell outside, the array is incomplete and is dropped; the path below starts
        // over from all segments.
        if (!outside) {
            if (!any) return -0.0;
            double sum = -0.0;
            for (double v : s.dense) sum += v;
            return sum;
        }
        // A cell beyond the announced extent (never expected): take the general path.
    }
    s.entries.clear();
    for_each_share(layer, r, d, s.acc, [&](const CellSet& cells, double share) {
        for (const Cell& c : cells) s.entries.emplace_back(c, share);
    });
    // Stability matters: shares of one cell must stay in segment order, because floating-point
    // addition in another order could change the last bits and disagree with the dense path.
    std::stable_sort(s.entries.begin(), s.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    double sum = -0.0;
    for (std::size_t k = 0; k < s.entries.size();) {
        // Starts at +0.0 like the dense array's slots, so both paths build each cell's sum
        // identically.
        double cell = 0.0;
        std::size_t e = k;
        for (; e < s.entries.size() && s.entries[e].first == s.entries[k].first; ++e) cell += s.entries[e].second;
        sum += cell;
        k = e;
    }
    return sum;
}

// Per-worker scratch, kept across layers and calls unless it grew large.
VolumeScratch& volume_scratch() {
    // One instance per thread, so tasks need no lock, but the reference must not be handed to
    // another thread.
    thread_local VolumeScratch s;
    return s;
}

// Swapping with an empty vector releases the memory, which clear() would keep. Each buffer is
// judged separately against 64 MiB.
void trim(VolumeScratch& s) {
    constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
    if (s.dense.capacity() * sizeof(double) > kKeepBytes) std::vector<double>().swap(s.dense);
    if (s.entries.capacity() * sizeof(s.entries[0]) > kKeepBytes) decltype(s.entries)().swap(s.entries);
}

// The difference z - prev, held at the nearest 64-bit limit when it overflows, so the caller still
// sees the right sign.
int64_t rise(int64_t z, int64_t prev) {
    int64_t d;
    if (__builtin_sub_overflow(z, prev, &d)) return z < prev ? std::numeric_limits<int64_t>::min()
                                                             : std::numeric_limits<int64_t>::max();
    return d;
}

}  // namespace

TravelCollisions travel_collisions(const lo::Program& p, int64_t resolution_um) {
    TravelCollisions out;
    const int64_t r = effective_resolution(resolution_um);
    out.resolution_um = r;
    // Each task yields the count for its own layer index, so the results line up with p.layers
    // whatever order they finish in.
    const auto counts = pool::map<uint64_t>(p.layers.size(), [&](std::size_t i) { return layer_crossings(p.layers[i], r); });
    out.per_layer.reserve(p.layers.size());
    for (std::size_t i = 0; i < p.layers.size(); ++i) {
        out.per_layer.push_back({p.layers[i].z_um, counts[i]});
        out.total += counts[i];
    }
    return out;
}

VolumeStats volume_stats(const lo::Program& p, int64_t resolution_um, std::optional<int64_t> layer_height_um) {
    VolumeStats out;
    const int64_t r = effective_resolution(resolution_um);
    out.resolution_um = r;
    const std::size_t n = p.layers.size();
    out.per_layer.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // An explicit height applies to every layer; otherwise the first layer uses its own z and
        // later ones their rise. Layers at z 200, 400 and 400 get 200, 200 and, through the
        // minimum of 1 below, 1.
        int64_t h = layer_height_um ? *layer_height_um
                    : i == 0        ? p.layers[0].z_um
                                    : rise(p.layers[i].z_um, p.layers[i - 1].z_um);
        out.per_layer[i] = {p.layers[i].z_um, std::max<int64_t>(h, 1), -0.0};
    }
    // Layers are independent; only the total depends on their order.
    pool::for_each_index(n, [&](std::size_t i) {
        VolumeScratch& s = volume_scratch();
        out.per_layer[i].volume_mm3 = layer_volume(p.layers[i], r, out.per_layer[i].layer_height_um, s);
        // Done after each layer, so one huge layer does not leave its buffers held by the worker
        // thread.
        trim(s);
    });
    for (const auto& l : out.per_layer) out.total_volume_mm3 += l.volume_mm3;
    return out;
}

std::string program_stats_to_json(const ProgramStats& s) {
    json::Writer w;
    w.begin_object();
    w.key("layers");
    w.u64(s.layers);
    w.key("extruding_toolpaths");
    w.u64(s.extruding_toolpaths);
    w.key("travel_toolpaths");
    w.u64(s.travel_toolpaths);
    w.key("travel_distance_um");
    w.f64(s.travel_distance_um);
    w.end_object();
    return w.take();
}

std::string deposit_stats_to_json(const DepositStats& s) {
    json::Writer w;
    w.begin_object();
    w.key("resolution_um");
    w.i64(s.resolution_um);
    w.key("total_cells");
    w.u64(s.total_cells);
    w.key("over_deposited_cells");
    w.u64(s.over_deposited_cells);
    w.key("redeposited_cells");
    w.u64(s.redeposited_cells);
    w.key("max_multiplicity");
    w.u64(s.max_multiplicity);
    w.end_object();
    return w.take();
}

namespace {

// {"resolution_um": r, head's members, "per_layer": [{"z_um": z, row's members}, ...]}
template <class Head, class Layers, class Row>
std::string per_layer_report_json(int64_t resolution_um, Head&& head, const Layers& layers, Row&& row) {
    json::Writer w;
    w.begin_object();
    w.key("resolution_um");
    w.i64(resolution_um);
    head(w);
    w.key("per_layer");
    w.begin_array();
    for (const auto& l : layers) {
        w.begin_object();
        w.key("z_um");
        w.i64(l.z_um);
        row(w, l);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace

std::string travel_collisions_to_json(const TravelCollisions& s) {
    return per_layer_report_json(
        s.resolution_um,
        [&](json::Writer& w) {
            w.key("total");
            w.u64(s.total);
        },
        s.per_layer,
        [](json::Writer& w, const auto& l) {
            w.key("crossed_cells");
            w.u64(l.crossed_cells);
        });
}

// Each row carries the height its volume was computed with, after the minimum of 1 was applied, so
// it can differ from the plain z difference.
std::string volume_stats_to_json(const VolumeStats& s) {
    return per_layer_report_json(
        s.resolution_um,
        [&](json::Writer& w) {
            w.key("total_volume_mm3");
            w.f64(s.total_volume_mm3);
        },
        s.per_layer,
        [](json::Writer& w, const auto& l) {
            w.key("layer_height_um");
            w.i64(l.layer_height_um);
            w.key("volume_mm3");
            w.f64(l.volume_mm3);
        });
}

}  // namespace vesk
