// Graded diff: for every cell that one plan covers at a height and the other does not,
// the Euclidean distance in micrometres to the nearest cell the other plan covers there,
// summarised by mean, 95th percentile and maximum per height and overall.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/denote/distance.hpp"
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
// Both sets non-empty and within the box limit: measured.
struct HeightDistances {
    std::vector<int64_t> squared;
    uint64_t unmatched = 0;
};

// How the distances of a height are found; every method gives the same numbers.
// Auto takes the search when the cells to measure and to measure against are few
// against the box (and the field after all when the searches turn out to cost more
// than the field would); Field and Search force one method (for tests).
enum class DistanceMethod : uint8_t { Auto, Field, Search };

// Working storage for measure_height, reused across heights (one per worker).
struct HeightScratch {
    DistanceField field;
    NearestCells nearest;
    // Nodes and cells a search may visit per box cell before Auto takes the field after
    // all: a visit costs a small fraction of a field's per-cell work, so the searches
    // that give up cost at most about as much again as the field.
    uint64_t search_visits_per_box_cell = 8;
    // Gives back storage beyond `keep` bytes (after an unusually large height).
    void trim(std::size_t keep);
};

HeightDistances measure_height(const CellSet& a, const CellSet& b, HeightScratch& scratch,
                               DistanceMethod method = DistanceMethod::Auto);

// Compares two plans at max(resolution_um, 1). Heights are measured in parallel on the
// worker pool; the report does not depend on scheduling.
GradedReport graded(const lo::Program& a, const lo::Program& b, int64_t resolution_um);

// The overall max_um of graded(a, b, resolution_um), computed without the statistics.
double graded_max_um(const lo::Program& a, const lo::Program& b, int64_t resolution_um);

// True when every cell that one plan covers at a height and the other does not lies
// within epsilon_um of the other's material there: no cell is unmatched (material
// missing at a height, or a height too large to measure) and epsilon_um >= max_um.
// A cell nobody measured is not a cell within epsilon, so unmatched cells make it false.
bool preserves_within(const GradedReport& report, double epsilon_um);
// The same verdict, stopping at the first height that decides it false.
bool preserves_within(const lo::Program& a, const lo::Program& b, double epsilon_um, int64_t resolution_um);

std::string graded_report_to_json(const GradedReport& report);

}  // namespace vesk
