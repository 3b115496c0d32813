// High-level program: layers of regions, each a role with an outline and the extrusion
// paths that fill it. The lowering turns it into the low-level move plan.
#pragma once
#include <cstdint>
#include <vector>

#include "vesk/ir/lo.hpp"

namespace vesk::hi {

// Outline of a region. Carried for the caller only: neither the lowering nor any
// denotation reads it (all material comes from the fills).
struct Area {
    Polyline outer;
    std::vector<Polyline> holes;
    friend bool operator==(const Area&, const Area&) = default;
};

// Centreline of one bead and its width.
struct ExtrudePath {
    Polyline path;
    int64_t width_um = 0;
    friend bool operator==(const ExtrudePath&, const ExtrudePath&) = default;
};

struct Region {
    RegionKind kind = RegionKind::Perimeter;
    Area boundary;
    std::vector<ExtrudePath> fills;
    friend bool operator==(const Region&, const Region&) = default;
};

struct Layer {
    int64_t z_um = 0;
    std::vector<Region> regions;
    friend bool operator==(const Layer&, const Layer&) = default;
};

struct Program {
    std::vector<Layer> layers;
    friend bool operator==(const Program&, const Program&) = default;
};

}  // namespace vesk::hi
