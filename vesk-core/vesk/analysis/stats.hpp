// Read-only reports over a plan: size and travel, over-deposition on the cell grid,
// deposited cells that travels pass through, and geometric melt volume per layer.
// All grid work goes through the coverage operations of vesk/denote.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/ir/lo.hpp"
#include "vesk/json/writer.hpp"

namespace vesk {

struct ProgramStats {
    uint64_t layers = 0;
    uint64_t extruding_toolpaths = 0;
    uint64_t travel_toolpaths = 0;
    double travel_distance_um = -0.0;
};

struct DepositStats {
    int64_t resolution_um = 1;
    uint64_t total_cells = 0;           // (layer, cell) entries covered
    uint64_t over_deposited_cells = 0;  // entries covered by more than one extrusion
    uint64_t redeposited_cells = 0;     // sum of (multiplicity - 1)
    uint32_t max_multiplicity = 0;
};

struct LayerCrossings {
    int64_t z_um = 0;
    uint64_t crossed_cells = 0;
};

struct TravelCollisions {
    int64_t resolution_um = 1;
    uint64_t total = 0;
    std::vector<LayerCrossings> per_layer;
};

struct LayerVolume {
    int64_t z_um = 0;
    int64_t layer_height_um = 1;
    double volume_mm3 = -0.0;
};

struct VolumeStats {
    int64_t resolution_um = 1;
    double total_volume_mm3 = 0.0;
    std::vector<LayerVolume> per_layer;
};

ProgramStats program_stats(const lo::Program& p);

// Counts from the deposit multiplicity of denote_deposit.
DepositStats deposit_stats(const lo::Program& p, int64_t resolution_um);

// Per layer: cells of each travel's centreline (half-width 0) that the layer deposits,
// other than the cells of the travel's own first and last points. A heuristic for nozzle
// drag and stringing, not collision detection.
TravelCollisions travel_collisions(const lo::Program& p, int64_t resolution_um);

// Bead volume per layer, length x width x height per segment, each segment's volume spread
// equally over the cells it covers. Without a layer height, each layer's height is its rise
// over the previous layer in plan order (the first layer's own z); heights below 1 become 1.
VolumeStats volume_stats(const lo::Program& p, int64_t resolution_um, std::optional<int64_t> layer_height_um);

std::string program_stats_to_json(const ProgramStats& s);
std::string deposit_stats_to_json(const DepositStats& s);
std::string travel_collisions_to_json(const TravelCollisions& s);
std::string volume_stats_to_json(const VolumeStats& s);

}  // namespace vesk
