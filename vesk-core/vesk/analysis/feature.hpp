// Numeric views of a plan for learning code: a per-toolpath feature matrix, a dense 0/1
// raster of one layer's occupancy and the travel graph of each layer's toolpaths.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/support/result.hpp"

namespace vesk {

inline constexpr std::size_t kFeatureCols = 16;
inline constexpr std::array<std::string_view, kFeatureCols> kFeatureColumns = {
    "layer_index", "z_um",  "is_extrude", "role_tag", "width_um", "length_um", "min_x",    "min_y",
    "max_x",       "max_y", "start_x",    "start_y",  "end_x",    "end_y",     "n_points", "flow_e"};

struct FeatureMatrix {
    std::size_t rows = 0;  // one per toolpath, in plan order
    std::size_t cols = kFeatureCols;
    std::vector<double> values;  // rows * cols, row after row
};

// Layers are filled in parallel, each into its own slice of the rows.
FeatureMatrix feature_matrix(const lo::Program& p);
// The 16 values of one toolpath of the layer at `layer_index`.
void feature_row(const lo::Toolpath& tp, std::size_t layer_index, int64_t z_um, double* out);

// Tight box of a layer's occupied cells, with the raster laid out row-major: one row per j
// ascending, one byte per i ascending, 1 where the cell is occupied.
struct LayerRaster {
    uint64_t rows = 0;
    uint64_t cols = 0;
    int64_t min_i = 0;
    int64_t min_j = 0;
};

// Hands out the buffer for rows * cols bytes (never called for an empty raster), so the
// caller can have the raster written straight into its own result. It may throw.
using RasterBuffer = std::function<uint8_t*(std::size_t)>;

inline constexpr std::string_view kLayerOutOfRange = "layer index out of range";

// Rasterises the given cells; all zero when cells is empty. The raster is charged to the
// memory budget while it is filled: a box whose bytes the budget cannot hold (or that
// cannot be represented) throws budget::Exhausted, naming `subject` when given, before
// anything is allocated.
LayerRaster layer_raster(const CellSet& cells, const RasterBuffer& buffer, const budget::Subject* subject = nullptr);
// The raster of layer `layer` at max(resolution_um, 1); fails with kLayerOutOfRange when
// the plan has no such layer.
Result<LayerRaster> occupancy_grid(const lo::Program& p, uint64_t layer, int64_t resolution_um,
                                   const RasterBuffer& buffer);

struct TravelNode {
    double x = 0.0, y = 0.0, z = 0.0;
};
struct TravelEdge {
    uint64_t from = 0, to = 0;
    double weight = 0.0;
};
struct TravelGraph {
    std::vector<TravelNode> nodes;
    std::vector<TravelEdge> edges;
};

// One node per toolpath with points (centroid of its points, the layer's z), one edge per
// consecutive pair within a layer weighted by the hop from the earlier one's last point to
// the later one's first. Layers run in parallel.
TravelGraph travel_graph(const lo::Program& p);
std::string travel_graph_to_json(const TravelGraph& g);

}  // namespace vesk
