// Python forms of the feature views, shared by the module functions and the handle.
#pragma once
#include "glue/api.hpp"

#include "vesk/denote/denote.hpp"
#include "vesk/analysis/feature.hpp"

namespace vesk::py {

// (rows, cols, [float, ...]) with rows * cols elements, row after row.
Ref feature_matrix_to_py(const FeatureMatrix& m);
// (rows, cols, min_i, min_j, bytes), the bytes written once in place.
Ref layer_raster_to_py(const CellSet& cells);
// The same for a layer of a plan; raises "layer index out of range" for a missing layer.
Ref occupancy_grid_to_py(const lo::Program& p, uint64_t layer, int64_t resolution_um);

}  // namespace vesk::py
