// Travel-order pass: per layer, a greedy nearest-neighbour walk over the extrusions, each
// entered at its nearer end, with the travels rebuilt as straight two-point moves.
//
// Extruding toolpaths keep their points (at most reversed), width, role and flow, so the
// occupancy and the deposit of the plan are unchanged; only the order and the travels move.
#pragma once
#include <cstdint>

#include "vesk/ir/lo.hpp"

namespace vesk {

struct TravelOrderOptions {
    // Where the walk of every layer begins; the position is not carried across layers.
    Point start;
    // Whether a toolpath may be entered at its last point (and then reversed).
    bool allow_reverse = true;
};

// Rewrites every layer: travels dropped, extrusions with points in walk order, extrusions
// without points at the end in input order, a width-0 travel wherever consecutive
// extrusions do not join. Ties go to the earlier toolpath, then to entering forward.
// Cannot fail.
lo::Program travel_order(lo::Program program, const TravelOrderOptions& options);

}  // namespace vesk
