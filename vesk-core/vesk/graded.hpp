// Graded diff: for every cell that one plan covers at a height and the other does not,
// the Euclidean distance in micrometres to the nearest cell the other plan covers there,
// summarised by mean, 95th percentile and maximum per height and overall.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/denote.hpp"
#include "vesk/distance.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

struct LayerGraded {
    int64_t z_um = 0;
    double mean_um = 0.0;
    double p95_um = 0.0;
    double max_um = 0.0;
    // Distances measured at this height.
    uint64_t differing_cells = 0;
    // Cells covered by exactly one plan for which no distance was measured: the other
    // plan has nothing at this height, or the height's box is too large.
    uint64_t unmatched_cells = 0;
    friend bool operator==(const LayerGraded&, const LayerGraded&) = default;
};

struct GradedReport {
    // The effective resolution, max(resolution, 1).
    int64_t resolution_um = 1;
    double mean_um = 0.0;
    double p95_um = 0.0;
    double max_um = 0.0;
    uint64_t differing_cells = 0;
    uint64_t unmatched_cells = 0;
    // One entry per height of either plan, ascending.
    std::vector<LayerGraded> per_layer;
    friend bool operator==(const GradedReport&, const GradedReport&) = default;
};

// Heights whose bounding box (of both cell sets together) holds more cells than this are
// not measured: each distance field would cost several bytes per box cell.
inline constexpr uint64_t kGradedMaxBoxCells = 9'000'000;

// The squared distances (cell units) of one height, in report order: every cell of a
// not in b (to the nearest cell of b), then every cell of b not in a (to a), each in
// cell order. `unmatched` counts the symmetric difference when nothing was measured.
// `field` is working storage. Both sets non-empty and within the box limit: measured.
struct HeightDistances {
    std::vector<int64_t> squared;
    uint64_t unmatched = 0;
};
HeightDistances measure_height(const CellSet& a, const CellSet& b, DistanceField& field);

// Compares two plans at max(resolution_um, 1). Heights are measured in parallel on the
// worker pool; the report does not depend on scheduling.
GradedReport graded(const lo::Program& a, const lo::Program& b, int64_t resolution_um);

// The overall max_um of graded(a, b, resolution_um), computed without the statistics.
double graded_max_um(const lo::Program& a, const lo::Program& b, int64_t resolution_um);

// epsilon_um >= the overall maximum distance (unmatched cells do not count).
bool preserves_within(const GradedReport& report, double epsilon_um);
bool preserves_within(const lo::Program& a, const lo::Program& b, double epsilon_um, int64_t resolution_um);

std::string graded_report_to_json(const GradedReport& report);

}  // namespace vesk
