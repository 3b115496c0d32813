/*
 * Counts three kinds of obstacle to printing a plan and calls it printable only when all three
 * counts are zero. The printability function runs the time planner beside the bounds and collision
 * counts, then compares the layer times with the profile's minimum once both tasks are done.
 * Bounds are counted layer by layer, and the layer counts are added up.
 */
#include "vesk/analysis/printability.hpp"

#include "vesk/analysis/stats.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

uint64_t layer_out_of_bounds(const lo::Layer& layer, const MachineProfile& m) {
    uint64_t n = 0;
    if (layer.z_um < 0 || layer.z_um > m.max_z_um) {
        for (const auto& tp : layer.toolpaths) n += tp.path.points.size();
        return n;
    }
    const Point lo = m.bed_min_um, hi = m.bed_max_um;
    // The comparisons are joined with | so that a point adds at most 1, even when it is off the
    // bed in both x and y.
    for (const auto& tp : layer.toolpaths)
        for (const Point& q : tp.path.points) n += (q.x < lo.x) | (q.x > hi.x) | (q.y < lo.y) | (q.y > hi.y);
    return n;
}

// Below this many points the bounds are counted on the calling thread alone.
constexpr std::size_t kParallelPoints = 1 << 16;

}  // namespace

uint64_t out_of_bounds_points(const lo::Program& p, const MachineProfile& m) {
    std::size_t points = 0;
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths) points += tp.path.points.size();
    uint64_t n = 0;
    // Both branches give the same number, since integer sums do not depend on grouping; only the
    // threading differs.
    if (points < kParallelPoints) {
        for (const auto& layer : p.layers) n += layer_out_of_bounds(layer, m);
        return n;
    }
    const auto counts =
        pool::map<uint64_t>(p.layers.size(), [&](std::size_t i) { return layer_out_of_bounds(p.layers[i], m); });
    for (uint64_t c : counts) n += c;
    return n;
}

PrintabilityReport printability(const lo::Program& p, const MachineProfile& m, int64_t resolution_um) {
    PrintabilityReport rep;
    rep.resolution_um = effective_resolution(resolution_um);
    // The checks are independent: the planner (one thread, as it is sequential) runs as one
    // task while the other task counts bounds and collisions, layer-parallel.
    PrintTimeReport times;
    // The tasks share no written field: one fills `times`, the other two members of `rep`. The
    // resolution is set beforehand because the second task reads it.
    pool::for_each_index(2, [&](std::size_t task) {
        if (task == 0) {
            times = print_time(p, m);
        } else {
            rep.out_of_bounds_points = out_of_bounds_points(p, m);
            rep.travel_collisions = travel_collisions(p, rep.resolution_um).total;
        }
    });
    // A NaN minimum also fails the comparison and becomes 0.0, which turns the layer time check
    // off.
    const double least = m.min_layer_time_s > 0.0 ? m.min_layer_time_s : 0.0;
    if (least > 0.0)
        for (const auto& entry : times.per_layer_s) rep.layers_below_min_time += entry.second < least;
    rep.min_layer_time_s = least;
    rep.fastest_layer_s = times.min_layer_s;
    rep.printable = rep.out_of_bounds_points == 0 && rep.layers_below_min_time == 0 && rep.travel_collisions == 0;
    return rep;
}

std::string printability_report_to_json(const PrintabilityReport& r) {
    json::Writer w;
    w.begin_object();
    w.key("printable");
    w.boolean(r.printable);
    w.key("out_of_bounds_points");
    w.u64(r.out_of_bounds_points);
    w.key("layers_below_min_time");
    w.u64(r.layers_below_min_time);
    w.key("min_layer_time_s");
    w.f64(r.min_layer_time_s);
    w.key("fastest_layer_s");
    w.f64(r.fastest_layer_s);
    w.key("travel_collisions");
    w.u64(r.travel_collisions);
    w.key("resolution_um");
    w.i64(r.resolution_um);
    w.end_object();
    return w.take();
}

}  // namespace vesk
