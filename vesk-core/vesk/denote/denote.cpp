#include "vesk/denote/denote.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include "vesk/support/budget.hpp"
#include "vesk/support/hash.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

// Boxes up to this many cells always get dense deposit counters: zeroing and scanning
// them is cheap.
constexpr uint64_t kSmallBox = uint64_t{1} << 16;

}  // namespace

namespace {

// Per-thread scratch of denote_layer: its storage lives across layers and calls, so that
// a steady stream of layers touches no fresh memory. Past a cap it is handed back after
// the layer, so one huge layer does not pin memory for the life of the thread: 64 MiB,
// and together over every worker no more than an eighth of the memory budget (retained
// scratch stays charged to it).
constexpr std::size_t kScratchCap = std::size_t{64} << 20;
std::size_t scratch_cap() {
    const uint64_t share = budget::limit() / (8 * std::max<std::size_t>(pool::concurrency(), 1));
    return static_cast<std::size_t>(std::min<uint64_t>(kScratchCap, share));
}

// After a huge layer: freed blocks below the allocator's mapping threshold stay in the
// thread's arena; hand them back to the system. Rare (only past the cap), so its cost of
// walking the arenas does not matter.
void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

struct Scratch {
    CellAccumulator acc;
    bool busy = false;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Rasterises the layer into acc and hands the cells out with take(acc).
template <class Take>
void rasterize_layer(CellAccumulator& acc, const lo::Layer& layer, const CoverageExtent& extent, int64_t r,
                     Take&& take) {
    acc.expect(extent);
    for (const auto& tp : layer.toolpaths)
        if (tp.kind.is_extrude()) rasterize_path(acc, tp.path, tp.width_um, r);
    take(acc);
}

// A layer as a unit of the memory budget: rasterised into this thread's scratch, or run
// again alone (the scratch emptied first) when it outgrows what others leave.
template <class Take>
void denote_layer_with(const lo::Layer& layer, int64_t resolution_um, std::size_t index, bool stream,
                       Take&& take) {
    const int64_t r = effective_resolution(resolution_um);
    const CoverageExtent extent = layer_extent(layer, r);
    const budget::Subject subject = layer_subject(layer, index, r);
    refuse_layer_beyond_ceiling(layer, r, extent, subject);
    budget::run_unit(subject, [&] {
        Scratch& s = scratch();
        if (s.busy) {
            // Not reached by the system's own callers (nothing waits on the pool mid-layer);
            // a nested call simply gets storage of its own.
            CellAccumulator acc;
            if (stream) acc.will_stream();
            rasterize_layer(acc, layer, extent, r, take);
            return;
        }
        s.busy = true;
        try {
            if (stream) s.acc.will_stream();
            rasterize_layer(s.acc, layer, extent, r, take);
        } catch (...) {
            // Part-way contents must not leak into the next layer (or the next attempt).
            s.acc.release();
            s.busy = false;
            throw;
        }
        if (s.acc.retained_bytes() > scratch_cap()) {
            s.acc.release();
            return_free_memory();
        }
        s.busy = false;
    });
}

}  // namespace

void denote_layer_cells(const lo::Layer& layer, int64_t resolution_um, CellSet& out, std::size_t index) {
    denote_layer_with(layer, resolution_um, index, false, [&](CellAccumulator& acc) { acc.take_into(out); });
}

void denote_layer_chunks(const lo::Layer& layer, int64_t resolution_um,
                         const std::function<void(const Cell*, std::size_t)>& sink, std::size_t index) {
    denote_layer_with(layer, resolution_um, index, true, [&](CellAccumulator& acc) { acc.take_chunks(sink); });
}

bool denote_layer_equals(const lo::Layer& layer, int64_t resolution_um, const CellSet& want, std::size_t index) {
    const Cell* w = want.data();
    const std::size_t n = want.size();
    std::size_t at = 0;
    bool equal = true;
    const std::function<void(const Cell*, std::size_t)> sink = [&](const Cell* cells, std::size_t m) {
        if (!equal) return;
        if (m > n - at || !std::equal(cells, cells + m, w + at)) {
            equal = false;
            return;
        }
        at += m;
    };
    denote_layer_with(layer, resolution_um, index, true, [&](CellAccumulator& acc) {
        at = 0, equal = true;  // a layer run again alone streams again from its first cell
        acc.take_chunks(sink);
    });
    return equal && at == n;
}

LayerOccupancy denote_layer(const lo::Layer& layer, int64_t resolution_um, std::size_t index) {
    LayerOccupancy out{layer.z_um, effective_resolution(resolution_um), {}};
    denote_layer_cells(layer, resolution_um, out.cells, index);
    return out;
}

uint64_t layer_hash(const LayerOccupancy& layer) {
    return layer_hash(layer.z_um, layer.resolution_um, layer.cells);
}

uint64_t layer_hash(int64_t z_um, int64_t resolution_um, const CellSet& cells) {
    uint64_t h = kFnv64Offset;
    h = fnv64_fold(h, static_cast<uint64_t>(z_um));
    h = fnv64_fold(h, static_cast<uint64_t>(resolution_um));
    for (const Cell& c : cells) {
        h = fnv64_fold(h, static_cast<uint64_t>(c.i));
        h = fnv64_fold(h, static_cast<uint64_t>(c.j));
    }
    return h;
}

uint64_t denote_layer_hashed(const lo::Layer& layer, int64_t resolution_um, LayerOccupancy& out,
                             std::size_t index) {
    const int64_t r = effective_resolution(resolution_um);
    out.z_um = layer.z_um;
    out.resolution_um = r;
    const uint64_t seed = fnv64_fold(fnv64_fold(kFnv64Offset, static_cast<uint64_t>(layer.z_um)), static_cast<uint64_t>(r));
    uint64_t h = seed;
    denote_layer_with(layer, resolution_um, index, false,
                      [&](CellAccumulator& acc) { h = acc.take_into_hashed(out.cells, seed); });
    return h;
}

Occupancy denote(const lo::Program& p, int64_t resolution_um) {
    return pool::map<LayerOccupancy>(p.layers.size(), [&](std::size_t i) {
        return denote_layer(p.layers[i], resolution_um, i);
    });
}

namespace {

LayerDeposit deposit_layer_unit(const lo::Layer& layer, int64_t r, const CoverageExtent& extent);

LayerDeposit deposit_layer(const lo::Layer& layer, int64_t r, std::size_t index) {
    const CoverageExtent extent = layer_extent(layer, r);
    const budget::Subject subject = layer_subject(layer, index, r);
    refuse_layer_beyond_ceiling(layer, r, extent, subject);
    return budget::run_unit(subject, [&] { return deposit_layer_unit(layer, r, extent); });
}

LayerDeposit deposit_layer_unit(const lo::Layer& layer, int64_t r, const CoverageExtent& extent) {
    LayerDeposit out{layer.z_um, r, {}};
    const CellBox box = extent.box;
    const uint64_t area = box.area();
    // Dense counters over the layer's box when it is small next to the work; else collect
    // every toolpath's cells and count runs after sorting.
    // The counters must also leave room in the memory budget (the sorted path, giving the
    // same counts, needs memory only in proportion to the cells).
    const bool dense = area != 0 && area <= (uint64_t{1} << 32) &&
                       (area <= kSmallBox || (static_cast<double>(area) <= 4.0 * extent.candidates &&
                                              area * sizeof(uint32_t) <= budget::available() / 2));
    budget::Vector<uint32_t> counts;
    CellSet all;
    const uint64_t rows = dense ? index_span(box.j0, box.j1) : 0;
    if (dense) counts.assign(static_cast<std::size_t>(area), 0);

    CellAccumulator acc;
    for (const auto& tp : layer.toolpaths) {
        if (!tp.kind.is_extrude()) continue;
        rasterize_path(acc, tp.path, tp.width_um, r);
        CellSet cells = acc.take();
        if (dense) {
            for (const Cell& c : cells)
                ++counts[static_cast<uint64_t>(c.i - box.i0) * rows + static_cast<uint64_t>(c.j - box.j0)];
        } else if (all.empty()) {
            all = std::move(cells);
        } else {
            all.insert(all.end(), cells.begin(), cells.end());
        }
    }
    if (dense) {
        for (std::size_t idx = 0; idx < counts.size(); ++idx) {
            if (!counts[idx]) continue;
            const uint64_t ci = idx / rows, cj = idx % rows;
            out.counts.emplace_back(Cell{box.i0 + static_cast<int64_t>(ci), box.j0 + static_cast<int64_t>(cj)},
                                    counts[idx]);
        }
    } else {
        std::sort(all.begin(), all.end());
        for (std::size_t k = 0; k < all.size();) {
            std::size_t e = k + 1;
            while (e < all.size() && all[e] == all[k]) ++e;
            out.counts.emplace_back(all[k], static_cast<uint32_t>(e - k));
            k = e;
        }
    }
    return out;
}

}  // namespace

Deposit denote_deposit(const lo::Program& p, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    return pool::map<LayerDeposit>(p.layers.size(),
                                   [&](std::size_t i) { return deposit_layer(p.layers[i], r, i); });
}

HeightOccupancy occupancy_by_height(const lo::Program& p, int64_t resolution_um) {
    Occupancy occ = denote(p, resolution_um);
    HeightOccupancy out;
    for (auto& layer : occ) {
        auto [it, fresh] = out.try_emplace(layer.z_um);
        if (fresh) {
            it->second = std::move(layer.cells);
        } else if (!layer.cells.empty()) {
            CellSet merged;
            merged.reserve(it->second.size() + layer.cells.size());
            std::set_union(it->second.begin(), it->second.end(), layer.cells.begin(),
                           layer.cells.end(), std::back_inserter(merged));
            it->second.swap(merged);
        }
    }
    return out;
}

}  // namespace vesk
