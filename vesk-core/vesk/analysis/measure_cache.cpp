/*
 * Holds travel lengths per layer and toolpath times per layer and profile, and brings them up to
 * date only when a total is asked for. Edits measure nothing: they clear a layer's fresh flag or
 * queue single toolpath indices in its stale list. The queries first run refresh_lengths or
 * refresh_times, then fold the stored values in plan order. An edit that leaves the layer count
 * alone can go unnoticed unless it is reported before the next query.
 */
#include "vesk/analysis/measure_cache.hpp"

#include <cmath>
#include <utility>
#include <variant>

namespace vesk {

void MeasureCache::mark_stale(uint64_t layer) {
    if (layer < travel_um_.size()) travel_um_[layer].fresh = false;
    for (Timed& t : timed_)
        if (layer < t.layers.size()) t.layers[layer].fresh = false;
}

void MeasureCache::edited(const Action& a) {
    const uint64_t layer = action_layer(a);
    if (layer < travel_um_.size()) travel_um_[layer].fresh = false;  // lengths are cheap
    for (Timed& t : timed_) {
        if (layer >= t.layers.size()) continue;
        PerLayer& c = t.layers[layer];
        // A layer that is not fresh is replanned whole anyway, so there is nothing to patch.
        if (!c.fresh) continue;
        if (const auto* s = std::get_if<SwapToolpaths>(&a); s && s->a < c.values.size() && s->b < c.values.size()) {
            std::swap(c.values[s->a], c.values[s->b]);
            // Queued indices follow their toolpaths: with 2 queued, swapping 2 and 5 leaves 5
            // queued, because the outdated time has moved there too.
            for (uint64_t& k : c.stale) k = k == s->a ? s->b : k == s->b ? s->a : k;
        } else if (std::holds_alternative<PermuteToolpaths>(a)) {
            c.fresh = false;
        } else {
            std::visit([&](const auto& act) {
                // Decided at compile time for each action type: one that names a single toolpath
                // queues that index, any other drops the whole layer.
                if constexpr (requires { act.toolpath; }) c.stale.push_back(act.toolpath);
                else c.fresh = false;
            }, a);
        }
    }
}

void MeasureCache::clear() {
    travel_um_.clear();
    timed_.clear();
}

// Only the counts are compared, so replacing a layer without changing their number keeps the old
// entries until they are marked stale.
void MeasureCache::fit(std::vector<PerLayer>& layers, const lo::Program& p) {
    if (layers.size() == p.layers.size()) return;
    layers.clear();
    layers.resize(p.layers.size());
}

void MeasureCache::refresh_lengths(const lo::Program& p) {
    fit(travel_um_, p);
    for (std::size_t l = 0; l < p.layers.size(); ++l) {
        PerLayer& c = travel_um_[l];
        if (c.fresh) continue;
        // Holds travel toolpaths only, so a position here is not a toolpath index, unlike in the
        // timed layers.
        c.values.clear();
        c.extruding = c.travel = 0;
        for (const auto& tp : p.layers[l].toolpaths) {
            c.extruding += tp.kind.is_extrude();
            c.travel += tp.kind.is_travel();
            if (tp.kind.is_travel()) c.values.push_back(lo::polyline_length_um(tp.path));
        }
        c.fresh = true;
    }
}

ProgramStats MeasureCache::program_stats(const lo::Program& p) {
    ProgramStats s;
    // Must come before the loop below: this call refreshes the lengths, and the toolpath counts
    // with them.
    s.travel_distance_um = travel_distance_um(p);
    s.layers = p.layers.size();
    for (const PerLayer& c : travel_um_) {  // integer counts: any grouping is exact
        s.extruding_toolpaths += c.extruding;
        s.travel_toolpaths += c.travel;
    }
    return s;
}

double MeasureCache::travel_distance_um(const lo::Program& p) {
    refresh_lengths(p);
    // The same left fold over travel toolpaths, layer after layer, as the plan's own sum.
    double sum = -0.0;
    for (const PerLayer& c : travel_um_)
        for (double v : c.values) sum += v;
    return sum;
}

// Moves the entry for `m` to the front, or inserts an empty one there, then plans whatever is not
// current. The returned reference points into that front entry, so it must be used before another
// call reorders the list.
const std::vector<MeasureCache::PerLayer>& MeasureCache::refresh_times(const lo::Program& p,
                                                                        const MachineProfile& m) {
    // A NaN field makes profiles compare unequal, so such a profile is planned afresh each
    // time: slower, never wrong.
    std::size_t at = 0;
    while (at < timed_.size() && !(timed_[at].profile == m)) ++at;
    if (at == timed_.size()) {
        if (timed_.size() == kProfiles) timed_.pop_back();
        timed_.insert(timed_.begin(), Timed{m, {}});
    } else if (at != 0) {
        Timed t = std::move(timed_[at]);
        timed_.erase(timed_.begin() + static_cast<std::ptrdiff_t>(at));
        timed_.insert(timed_.begin(), std::move(t));
    }
    std::vector<PerLayer>& layers = timed_.front().layers;
    fit(layers, p);
    PlannerScratch scratch;
    for (std::size_t l = 0; l < p.layers.size(); ++l) {
        PerLayer& c = layers[l];
        const auto& tps = p.layers[l].toolpaths;
        // The size test catches a layer whose toolpath count changed while it was still flagged
        // fresh; its indices no longer line up, so it is planned whole.
        if (c.fresh && c.values.size() == tps.size()) {
            for (uint64_t k : c.stale)
                if (k < tps.size()) c.values[k] = toolpath_time_s(tps[k], m, scratch);
            c.stale.clear();
            continue;
        }
        c.values.resize(tps.size());
        for (std::size_t k = 0; k < tps.size(); ++k) c.values[k] = toolpath_time_s(tps[k], m, scratch);
        c.stale.clear();
        c.fresh = true;
    }
    return layers;
}

double MeasureCache::print_time_total_s(const lo::Program& p, const MachineProfile& m) {
    const std::vector<PerLayer>& times = refresh_times(p, m);
    return fold_print_time<false>(p, [&](std::size_t l, std::size_t k) { return times[l].values[k]; }).total_s;
}

PrintTimeReport MeasureCache::print_time(const lo::Program& p, const MachineProfile& m) {
    const std::vector<PerLayer>& times = refresh_times(p, m);
    return fold_print_time<true>(p, [&](std::size_t l, std::size_t k) { return times[l].values[k]; });
}

}  // namespace vesk
