/*
 * Answers whether two plans put material in the same grid cells by denoting both and comparing the
 * results layer by layer. One side is the given plan and the other comes from reordering,
 * shifting, emitting and re-parsing, or lowering. The G-code path runs parse, pass comparison and
 * translation check, and denotes the input's occupancy once to share it between the last two.
 * Batch checking likewise denotes one reference that the candidate tasks only read. Comparisons
 * are exact, so a moved cell, a changed height or a different layer order counts as a difference.
 */
#include "vesk/analysis/verify.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include "vesk/support/budget.hpp"
#include "vesk/emit/emit.hpp"
#include "vesk/ir/hi_json.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/passes/lower.hpp"
#include "vesk/passes/travel_order.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

namespace {

// a + b with the exact sum clamped to the 64-bit range (b may itself exceed it).
int64_t saturating_add(int64_t a, __int128 b) {
    // The sum is formed in 128 bits because a 64-bit one could overflow before the clamp: with a
    // 100 below the maximum and b = 150, the result is the maximum.
    const __int128 s = static_cast<__int128>(a) + b;
    if (s > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (s < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(s);
}

// b.i == a.i + di and b.j == a.j + dj, false where a + d is not representable.
bool shifted_by(const Cell& a, const Cell& b, int64_t di, int64_t dj) {
    int64_t i, j;
    // The builtin reports overflow where plain signed addition would be undefined. With d = (3,
    // 5), cell (2, 4) matches only (5, 9).
    if (__builtin_add_overflow(a.i, di, &i) || __builtin_add_overflow(a.j, dj, &j)) return false;
    return b.i == i && b.j == j;
}

}  // namespace

lo::Program verification_pass(const lo::Program& p) {
    return travel_order(p, TravelOrderOptions{Point{0, 0}, true});
}

PassVerdicts compare_pass(const lo::Program& original, const lo::Program& passed, int64_t resolution_um,
                          const Occupancy* original_occupancy) {
    PassVerdicts v;
    // Both plans are owned by the caller and only read; the pass output serves both checks
    // (the pass is deterministic, so a second run would give the same plan).
    if (original_occupancy) {
        v.occupancy = *original_occupancy == denote(passed, resolution_um);
    } else {
        v.occupancy = denote(original, resolution_um) == denote(passed, resolution_um);
    }
    // Stricter than the cell-set test: if two beads cover a cell and the pass drops one, the
    // occupancy is still equal, but the count falls from 2 to 1.
    v.deposit = denote_deposit(original, resolution_um) == denote_deposit(passed, resolution_um);
    return v;
}

bool translation_invariant(const lo::Program& p, int64_t resolution_um, const Occupancy* occupancy) {
    // The step below must use the clamped value: a resolution of 0 is denoted on a grid of 1, and
    // an unclamped step of 0 would move no cell.
    const int64_t c = effective_resolution(resolution_um);
    // Declared outside the branch because the pointer may refer to it until the function returns.
    Occupancy own;
    if (!occupancy) {
        own = denote(p, c);
        occupancy = &own;
    }
    lo::Program moved = p;
    // Whole multiples of the cell size keep each point's position within its cell. At c = 50 the
    // shift is (150, 250) µm, exactly 3 columns and 5 rows. The unequal factors make swapped axes
    // show up. The products are 128-bit because 5c can exceed 64 bits.
    const __int128 sx = 3 * static_cast<__int128>(c), sy = 5 * static_cast<__int128>(c);
    for (auto& layer : moved.layers)
        for (auto& tp : layer.toolpaths)
            for (Point& pt : tp.path.points) {
                pt.x = saturating_add(pt.x, sx);
                pt.y = saturating_add(pt.y, sy);
            }
    const Occupancy after = denote(moved, c);
    const Occupancy& before = *occupancy;
    // Equal layer counts here and equal cell counts below keep the paired indexing in range.
    if (before.size() != after.size()) return false;
    for (std::size_t k = 0; k < before.size(); ++k) {
        const LayerOccupancy& a = before[k];
        const LayerOccupancy& b = after[k];
        if (a.z_um != b.z_um || a.resolution_um != b.resolution_um || a.cells.size() != b.cells.size())
            return false;
        // A shift keeps the (i, j) order, so the sets match element by element.
        for (std::size_t n = 0; n < a.cells.size(); ++n)
            if (!shifted_by(a.cells[n], b.cells[n], 3, 5)) return false;
    }
    return true;
}

VerifyGcodeReport verify_parsed(const lo::Program& p, ParseDiagnostics diagnostics, int64_t resolution_um) {
    VerifyGcodeReport r;
    // Read before the diagnostics are moved from on the next statement.
    r.has_geometry = diagnostics.extruding_toolpaths != 0;
    r.diagnostics = std::move(diagnostics);
    r.resolution_um = resolution_um;
    const Occupancy occupancy = denote(p, resolution_um);
    {
        // The inner scope frees the reordered plan before the translation check makes its own full
        // copy of p.
        const lo::Program passed = verification_pass(p);
        const PassVerdicts v = compare_pass(p, passed, resolution_um, &occupancy);
        r.pass_preserves_denotation = v.occupancy;
        r.pass_preserves_deposit = v.deposit;
    }
    // denote(p, r) and denote(p, max(r, 1)) are the same value: the denotation clamps.
    r.translation_invariant = translation_invariant(p, resolution_um, &occupancy);
    return r;
}

VerifyGcodeReport verify_gcode(std::string_view gcode, int64_t resolution_um) {
    ParseResult parsed = parse_gcode(gcode);
    return verify_parsed(parsed.program, std::move(parsed.diagnostics), resolution_um);
}

RoundtripReport verify_roundtrip(const lo::Program& p, int64_t resolution_um) {
    RoundtripReport r;
    r.resolution_um = resolution_um;
    r.has_geometry = lo::extruding_toolpath_count(p) != 0;
    lo::Program back;
    {
        // The text lives only in this block, so it is released before the four denotations; the
        // parser's diagnostics are dropped, and a line it could not read shows only through the
        // cells that differ.
        const std::string text = emit_gcode(p, EmitSettings{});
        back = parse_gcode(text).program;
    }
    r.occupancy_preserved = denote(p, resolution_um) == denote(back, resolution_um);
    r.deposit_preserved = denote_deposit(p, resolution_um) == denote_deposit(back, resolution_um);
    return r;
}

Occupancy denote_hi(const hi::Program& h, int64_t resolution_um) {
    const int64_t r = effective_resolution(resolution_um);
    return pool::map<LayerOccupancy>(h.layers.size(), [&](std::size_t k) {
        const hi::Layer& layer = h.layers[k];
        const budget::Subject subject{"high-level layer", static_cast<int64_t>(k), true, layer.z_um, r};
        return budget::run_unit(subject, [&] {
            // The whole layer is measured before anything is rasterised, because the accumulator
            // fixes its storage on the first expect. Left to the first fill, its box would span
            // that fill alone and cells of later fills outside it would go to the slower list; the
            // resulting set would be the same.
            CoverageExtent extent;
            for (const auto& region : layer.regions)
                for (const auto& fill : region.fills) extent.add_path(fill.path, fill.width_um, r);
            CellAccumulator acc;
            acc.expect(extent);
            for (const auto& region : layer.regions)
                for (const auto& fill : region.fills) rasterize_path(acc, fill.path, fill.width_um, r);
            return LayerOccupancy{layer.z_um, r, acc.take()};
        });
    });
}

bool check_self_lowering_sound(const hi::Program& h, int64_t resolution_um) {
    // Empty layers count too: lower(h) must yield one layer per high-level layer, in the same
    // order, or the comparison fails even when the material agrees.
    return denote_hi(h, resolution_um) == denote(lower(h), resolution_um);
}

bool demo_self_lowering_sound(double side_mm, double z_mm, int64_t resolution_um) {
    return check_self_lowering_sound(demo_square(side_mm, z_mm), resolution_um);
}

bool same_occupancy(const lo::Program& p, const Occupancy& reference, int64_t resolution_um) {
    const std::size_t n = p.layers.size();
    if (n != reference.size()) return false;
    const int64_t r = effective_resolution(resolution_um);
    // Cell indices are comparable only on one grid, so a reference built at another resolution is
    // rejected here. A requested 0 is compared as 1, which is what denote records.
    for (std::size_t k = 0; k < n; ++k)
        if (p.layers[k].z_um != reference[k].z_um || reference[k].resolution_um != r) return false;
    // The flag only goes from true to false and publishes no other data, so relaxed access is
    // enough: a task that sees it late just compares one more layer.
    std::atomic<bool> same{true};
    pool::for_each_index(n, [&](std::size_t k) {
        if (!same.load(std::memory_order_relaxed)) return;
        // Compared as the cells stream out of the thread's scratch: no set per layer and
        // candidate, whose fresh pages (mapped afresh under a fixed mapping threshold) cost
        // more than the comparison.
        if (!denote_layer_equals(p.layers[k], r, reference[k].cells, k)) same.store(false, std::memory_order_relaxed);
    });
    return same.load();
}

std::vector<bool> verify_batch(std::span<const lo::Program> candidates, const lo::Program& reference,
                               int64_t resolution_um) {
    // Built with the same resolution argument that each candidate check receives, so the grid test
    // in same_occupancy passes for it.
    const Occupancy ref = denote(reference, resolution_um);
    // One byte per verdict: vector<bool> packs bits, and neighbouring tasks would race.
    std::vector<unsigned char> verdicts(candidates.size(), 0);
    pool::for_each_index(candidates.size(), [&](std::size_t k) {
        verdicts[k] = same_occupancy(candidates[k], ref, resolution_um) ? 1 : 0;
    });
    // Packed into bits only after the parallel loop has finished writing.
    return std::vector<bool>(verdicts.begin(), verdicts.end());
}

std::string verify_gcode_report_to_json(const VerifyGcodeReport& r) {
    json::Writer w(1024);
    w.begin_object();
    w.key("diagnostics");
    write_parse_diagnostics(w, r.diagnostics);
    w.key("resolution_um");
    // Written as the caller gave it: a request of 0 appears as 0 although the checks ran on a grid
    // of 1.
    w.i64(r.resolution_um);
    w.key("has_geometry");
    w.boolean(r.has_geometry);
    w.key("pass_preserves_denotation");
    w.boolean(r.pass_preserves_denotation);
    w.key("pass_preserves_deposit");
    w.boolean(r.pass_preserves_deposit);
    w.key("translation_invariant");
    w.boolean(r.translation_invariant);
    w.end_object();
    return w.take();
}

std::string roundtrip_report_to_json(const RoundtripReport& r) {
    json::Writer w(256);
    w.begin_object();
    w.key("resolution_um");
    w.i64(r.resolution_um);
    w.key("has_geometry");
    w.boolean(r.has_geometry);
    w.key("occupancy_preserved");
    w.boolean(r.occupancy_preserved);
    w.key("deposit_preserved");
    w.boolean(r.deposit_preserved);
    w.end_object();
    return w.take();
}

TravelOrderDemo demo_travel_order(int64_t resolution_um) {
    hi::Region region;
    region.kind = RegionKind::Infill;
    // In this order the gaps from one fill's end to the next one's start are 7900, 6100, 3900 and
    // 2100 µm, 20 mm in total; in ascending x they would be four times 1900 µm, 7.6 mm.
    for (int64_t x : {0, 8000, 2000, 6000, 4000})
        region.fills.push_back(hi::ExtrudePath{Polyline{{Point{x, 0}, Point{x + 100, 0}}}, 400});
    hi::Program demo;
    demo.layers.push_back(hi::Layer{200, {std::move(region)}});

    const lo::Program before = lower(demo);
    const lo::Program after = travel_order(before, TravelOrderOptions{Point{0, 0}, true});
    TravelOrderDemo out;
    out.sound = denote(before, resolution_um) == denote(after, resolution_um);
    out.travel_before_mm = lo::travel_distance_um(before) / 1000.0;
    out.travel_after_mm = lo::travel_distance_um(after) / 1000.0;
    return out;
}

}  // namespace vesk
