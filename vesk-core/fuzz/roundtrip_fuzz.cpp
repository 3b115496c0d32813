// Differential: two routes to the same material must agree.
//  - Emit then parse: a plan inside the conditions under which emitted G-code keeps the
//    material reads back with the same heights in the same order and the same cells.
//  - The incremental cache, fed the touched layers of a sequence of edits, gives the same
//    fingerprint and cells as denoting the edited plan from scratch.
// Coordinates stay within 64 cells of the origin so that rasterising is cheap.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "vesk/denote/denote.hpp"
#include "vesk/emit/emit.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/denote/cache.hpp"
#include "vesk/passes/actions.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A plan on a grid of pitch r: points within 64 cells of the origin, widths up to 4 cells.
// `keeps` chooses plans that meet the round-trip conditions (every layer deposits, extruding
// paths have no repeated consecutive points and a positive width).
vesk::lo::Program small_plan(vesk::fuzz::Bytes& b, int64_t r, bool keeps) {
    using vesk::Point;
    auto coord = [&] { return (static_cast<int64_t>(b.u8() & 127) - 64) * r + static_cast<int64_t>(b.below(r)); };
    vesk::lo::Program p;
    p.layers.resize(1 + b.below(3));
    for (vesk::lo::Layer& l : p.layers) {
        l.z_um = static_cast<int64_t>(b.below(8)) * 100 - 100;
        l.toolpaths.resize(1 + b.below(5));
        for (std::size_t k = 0; k < l.toolpaths.size(); ++k) {
            vesk::lo::Toolpath& t = l.toolpaths[k];
            t.kind = k == 0 && keeps ? vesk::SegmentKind::extrude(vesk::RegionKind::Perimeter)
                                     : vesk::fuzz::any_kind(b);
            std::size_t n = b.below(7);
            if (keeps && t.kind.is_extrude() && n < 2) n = k == 0 ? 2 : 0;
            for (std::size_t m = 0; m < n; ++m) {
                Point q{coord(), coord()};
                if (keeps && t.kind.is_extrude() && !t.path.points.empty() && q == t.path.points.back()) q.x += 1;
                t.path.points.push_back(q);
            }
            t.width_um = t.kind.is_travel() ? 0
                         : keeps            ? 1 + static_cast<int64_t>(b.below(4 * r))
                                            : static_cast<int64_t>(b.below(4 * r + 2)) - 1;
            if (b.flip()) t.flow_e = static_cast<double>(b.u8()) / 16;
        }
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    vesk::fuzz::Bytes b(data, size);
    const int64_t r = 1 + static_cast<int64_t>(b.below(400));
    const bool keeps = b.flip();
    vesk::lo::Program p = small_plan(b, r, keeps);

    const vesk::ParseResult back = vesk::parse_gcode(vesk::emit_gcode(p));
    if (keeps) {
        check(back.program.layers.size() == p.layers.size());
        const vesk::Occupancy a = vesk::denote(p, r), c = vesk::denote(back.program, r);
        check(a == c);
    }

    vesk::DenoteCache cache(r);
    (void)cache.fingerprint(p);
    for (int step = 0; step < 6 && !b.done(); ++step) {
        const uint64_t n = vesk::count_actions(p);
        if (n == 0) break;
        vesk::Action a;
        check(vesk::nth_action(p, b.below(n), a));
        const vesk::ApplyResult res = vesk::apply_action(p, a);
        check(static_cast<bool>(res));
        for (uint64_t layer : res.touched()) cache.mark_dirty(layer);
        if (b.flip()) check(cache.fingerprint(p) == vesk::material_fingerprint(p, r));
    }
    check(cache.fingerprint(p) == vesk::material_fingerprint(p, r));
    check(cache.layers() == vesk::denote(p, r));
    return 0;
}
