#include "vesk/analysis/flow.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "vesk/json/writer.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

bool has_flow(const lo::Toolpath& tp) { return tp.kind.is_extrude() && tp.flow_e.has_value(); }

// Per layer, in plan order: its E summed in toolpath order from -0.0.
double layer_e(const lo::Layer& layer) {
    double e = -0.0;
    for (const auto& tp : layer.toolpaths)
        if (has_flow(tp)) e += *tp.flow_e;
    return e;
}

// Unites per-layer values by height: ascending z, each entry 0.0 plus the layers' values
// in plan order (a stable sort keeps plan order among equal heights).
FlowByHeight by_height(const lo::Program& p, const std::vector<double>& layer_values) {
    std::vector<std::size_t> order(p.layers.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return p.layers[a].z_um < p.layers[b].z_um; });
    FlowByHeight out;
    for (std::size_t k : order) {
        const int64_t z = p.layers[k].z_um;
        if (out.empty() || out.back().first != z) out.emplace_back(z, 0.0);
        out.back().second += layer_values[k];
    }
    return out;
}

// Dense accumulation over the layer's box when it is small next to the rasterising work.
constexpr uint64_t kSmallBox = uint64_t{1} << 16;

LayerFlow flow_layer(const lo::Layer& layer, int64_t r) {
    LayerFlow out{layer.z_um, r, {}};
    CoverageExtent extent;
    for (const auto& tp : layer.toolpaths)
        if (has_flow(tp)) extent.add_path(tp.path, tp.width_um, r);
    const CellBox box = extent.box;
    const uint64_t area = box.area();
    // The dense arrays must also leave room in the memory budget (both ways give the same
    // sums).
    const bool dense = area != 0 && area <= (uint64_t{1} << 32) &&
                       (area <= kSmallBox || (static_cast<double>(area) <= 4.0 * extent.candidates &&
                                              area * (sizeof(double) + 1) <= budget::available() / 2));
    const uint64_t rows = dense ? static_cast<uint64_t>(box.j1 - box.j0) + 1 : 0;
    budget::Vector<double> sums;
    budget::Vector<uint8_t> seen;
    budget::Vector<std::pair<Cell, double>> shares;
    if (dense) {
        sums.assign(static_cast<std::size_t>(area), 0.0);
        seen.assign(static_cast<std::size_t>(area), 0);
    }

    CellAccumulator acc;
    for (const auto& tp : layer.toolpaths) {
        if (!has_flow(tp) || tp.path.points.empty()) continue;
        rasterize_path(acc, tp.path, tp.width_um, r);
        const CellSet cells = acc.take();
        if (cells.empty()) continue;
        const double q = *tp.flow_e / static_cast<double>(cells.size());
        if (dense) {
            for (const Cell& c : cells) {
                const uint64_t idx =
                    static_cast<uint64_t>(c.i - box.i0) * rows + static_cast<uint64_t>(c.j - box.j0);
                sums[idx] += q;
                seen[idx] = 1;
            }
        } else {
            for (const Cell& c : cells) shares.emplace_back(c, q);
        }
    }

    if (dense) {
        for (std::size_t idx = 0; idx < seen.size(); ++idx) {
            if (!seen[idx]) continue;
            const uint64_t ci = idx / rows, cj = idx % rows;
            out.cells.emplace_back(
                Cell{box.i0 + static_cast<int64_t>(ci), box.j0 + static_cast<int64_t>(cj)}, sums[idx]);
        }
    } else {
        // Stable: the shares of one cell stay in toolpath order, so the sums are too.
        std::stable_sort(shares.begin(), shares.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = 0; k < shares.size();) {
            double v = 0.0;
            std::size_t e = k;
            for (; e < shares.size() && shares[e].first == shares[k].first; ++e) v += shares[e].second;
            out.cells.emplace_back(shares[k].first, v);
            k = e;
        }
    }
    return out;
}

// |a - b|, with equal values (infinities included) and two NaNs as no difference.
double difference(double a, double b) {
    if (a == b || (std::isnan(a) && std::isnan(b))) return 0.0;
    return std::fabs(a - b);
}

}  // namespace

FlowByHeight flow_by_height(const lo::Program& p) {
    std::vector<double> e(p.layers.size());
    for (std::size_t k = 0; k < p.layers.size(); ++k) e[k] = layer_e(p.layers[k]);
    return by_height(p, e);
}

double total_e_mm(const lo::Program& p) {
    double total = -0.0;
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths)
            if (has_flow(tp)) total += *tp.flow_e;
    return total;
}

FlowStats flow_stats(const lo::Program& p) {
    // One pass: the plan-wide total is a single running sum in plan order, which no split
    // over layers could reproduce bit for bit, and the walk costs less than a task would.
    FlowStats s;
    std::vector<double> e(p.layers.size());
    for (std::size_t k = 0; k < p.layers.size(); ++k) {
        double layer = -0.0;
        for (const auto& tp : p.layers[k].toolpaths) {
            if (!tp.kind.is_extrude()) continue;
            if (!tp.flow_e) {
                ++s.toolpaths_without_flow;
                continue;
            }
            ++s.toolpaths_with_flow;
            layer += *tp.flow_e;
            s.total_e_mm += *tp.flow_e;
        }
        e[k] = layer;
    }
    s.per_layer = by_height(p, e);
    return s;
}

std::string flow_stats_to_json(const FlowStats& s) {
    json::Writer w(256 + 48 * s.per_layer.size());
    w.begin_object();
    w.key("total_e_mm");
    w.f64(s.total_e_mm);
    w.key("per_layer");
    w.begin_array();
    for (const auto& [z, e] : s.per_layer) {
        w.begin_array();
        w.i64(z);
        w.f64(e);
        w.end_array();
    }
    w.end_array();
    w.key("toolpaths_with_flow");
    w.u64(s.toolpaths_with_flow);
    w.key("toolpaths_without_flow");
    w.u64(s.toolpaths_without_flow);
    w.end_object();
    return w.take();
}

FlowDenotation denote_flow(const lo::Program& p, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    return pool::map<LayerFlow>(p.layers.size(), [&](std::size_t i) { return flow_layer(p.layers[i], r); });
}

std::string flow_denotation_to_json(const FlowDenotation& d) {
    std::size_t cells = 0;
    for (const auto& l : d) cells += l.cells.size();
    json::Writer w(128 + 64 * d.size() + 80 * cells);
    w.begin_array();
    for (const auto& l : d) {
        w.begin_array();
        w.i64(l.z_um);
        w.i64(l.resolution_um);
        w.begin_array();
        for (const auto& [c, e] : l.cells) {
            w.begin_array();
            w.i64(c.i);
            w.i64(c.j);
            w.f64(e);
            w.end_array();
        }
        w.end_array();
        w.end_array();
    }
    w.end_array();
    return w.take();
}

EConservation e_conserved(const lo::Program& a, const lo::Program& b, double tolerance_mm) {
    EConservation r;
    r.tolerance_mm = tolerance_mm > 0 ? tolerance_mm : 0.0;
    const FlowByHeight ea = flow_by_height(a), eb = flow_by_height(b);
    // Both maps ascend: walk them side by side, a height missing on one side as 0.0.
    double g = 0.0;
    auto widen = [&g](double d) {
        if (std::isnan(d) || std::isnan(g)) g = std::numeric_limits<double>::quiet_NaN();
        else if (d > g) g = d;
    };
    std::size_t i = 0, k = 0;
    while (i < ea.size() || k < eb.size()) {
        if (k == eb.size() || (i < ea.size() && ea[i].first < eb[k].first)) {
            widen(difference(ea[i++].second, 0.0));
        } else if (i == ea.size() || eb[k].first < ea[i].first) {
            widen(difference(0.0, eb[k++].second));
        } else {
            widen(difference(ea[i++].second, eb[k++].second));
        }
    }
    r.max_height_difference_mm = g;
    r.total_a_mm = total_e_mm(a);
    r.total_b_mm = total_e_mm(b);
    r.conserved = g <= r.tolerance_mm && difference(r.total_a_mm, r.total_b_mm) <= r.tolerance_mm;
    return r;
}

}  // namespace vesk
