/*
 * Turns plans into numeric arrays: a table with one row per toolpath, a byte raster of one layer's
 * cells, and a graph of the hops between toolpaths. The table and the graph share one scheme: a
 * serial pass sums the sizes of the layers into start offsets, the output is sized once, and then
 * parallel tasks write to separate slices without locks. The raster path measures the box of the
 * cells, checks and reserves its size against the memory budget, asks the caller for a buffer and
 * fills it in bands of columns. A layer index out of range comes back as an error result, whereas
 * a raster too large for the budget throws.
 */
#include "vesk/analysis/feature.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "vesk/json/writer.hpp"
#include "vesk/support/pool.hpp"

namespace vesk {

// The caller provides room for kFeatureCols doubles, and all 16 are written. The positions must
// stay in step with the names in kFeatureColumns.
void feature_row(const lo::Toolpath& tp, std::size_t layer_index, int64_t z_um, double* out) {
    const auto& pts = tp.path.points;
    // Bounding box and end points in one scan; zeros for a toolpath without points.
    int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    if (!pts.empty()) {
        min_x = max_x = pts[0].x;
        min_y = max_y = pts[0].y;
        for (const Point& q : pts) {
            min_x = std::min(min_x, q.x);
            max_x = std::max(max_x, q.x);
            min_y = std::min(min_y, q.y);
            max_y = std::max(max_y, q.y);
        }
    }
    const Point first = pts.empty() ? Point{} : pts.front();
    const Point last = pts.empty() ? Point{} : pts.back();
    out[0] = static_cast<double>(layer_index);
    out[1] = static_cast<double>(z_um);
    out[2] = tp.kind.is_extrude() ? 1.0 : 0.0;
    // The role is shifted up by one so that 0 is left for toolpaths that do not extrude; a role
    // whose value is 0 is written as 1.
    out[3] = tp.kind.is_extrude() ? static_cast<double>(static_cast<int>(tp.kind.role()) + 1) : 0.0;
    out[4] = static_cast<double>(tp.width_um);
    out[5] = lo::polyline_length_um(tp.path);
    // or
    out[6] = static_cast<double>(min_x);
    out[7] = static_cast<double>(min_y);
    out[8] = static_cast<double>(max_x);
    out[9] = static_cast<double>(max_y);
    out[10] = static_cast<double>(first.x);
    out[11] = static_cast<double>(first.y);
    out[12] = static_cast<double>(last.x);
    out[13] = static_cast<double>(last.y);
    out[14] = static_cast<double>(pts.size());
    // NaN marks a missing flow, which keeps it apart from a flow of 0.0.
    out[15] = tp.flow_e ? *tp.flow_e : std::numeric_limits<double>::quiet_NaN();
}

FeatureMatrix feature_matrix(const lo::Program& p) {
    const std::size_t n = p.layers.size();
    // Entry k is the row where layer k starts and the last entry is the row total. Layers with 3,
    // 0 and 2 toolpaths give 0, 3, 3, 5, so layer 2 starts at value 3 * 16 = 48.
    std::vector<std::size_t> first_row(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) first_row[k + 1] = first_row[k] + p.layers[k].toolpaths.size();
    FeatureMatrix m;
    m.rows = first_row[n];
    // Sized before the tasks start, since they write through base and a later reallocation would
    // leave it dangling.
    m.values.resize(m.rows * kFeatureCols);
    double* base = m.values.data();
    pool::for_each_index(n, [&](std::size_t k) {
        const lo::Layer& layer = p.layers[k];
        double* row = base + first_row[k] * kFeatureCols;
        for (const auto& tp : layer.toolpaths) {
            feature_row(tp, k, layer.z_um, row);
            row += kFeatureCols;
        }
    });
    return m;
}

namespace {

// Columns per task and rows per tile of the raster fill. Cells arrive column by column
// (sorted by i, then j) while the raster is row-major, so a plain walk writes one byte per
// row of the whole raster and misses the TLB on nearly every byte of a large layer. A task
// takes a band of columns and walks it a tile of rows at a time, so that a tile's pages
// stay mapped, zeroing each row of the band in its tile just before setting its cells:
// every byte is written by one task, first 0 and then 1 where occupied.
constexpr uint64_t kBandCols = 256;
constexpr uint64_t kTileRows = 256;

// Fills columns c0 up to but not including c1. The box in r must enclose the cells, since rows and
// columns are not checked against it here.
void fill_band(const CellSet& cells, const LayerRaster& r, uint8_t* out, uint64_t c0, uint64_t c1) {
    // Cursor and end of each column of the band within the sorted cells.
    const int64_t i0 = r.min_i + static_cast<int64_t>(c0);
    const auto by_i = [](const Cell& c, int64_t i) { return c.i < i; };
    // A binary search finds the band's first cell, so a band does not depend on the ones before
    // it.
    std::size_t at = static_cast<std::size_t>(std::lower_bound(cells.begin(), cells.end(), i0, by_i) - cells.begin());
    std::vector<std::size_t> cur(c1 - c0), end(c1 - c0);
    // With min_i = 10, a band of 3 columns and cells (10,0), (10,4), (12,1), cur becomes {0, 2, 2}
    // and end {2, 2, 3}. Column 1 has no cells, so its cursor equals its end.
    for (uint64_t c = c0; c < c1; ++c) {
        cur[c - c0] = at;
        const int64_t i = r.min_i + static_cast<int64_t>(c);
        while (at < cells.size() && cells[at].i == i) ++at;
        end[c - c0] = at;
    }
    const uint64_t width = c1 - c0;
    for (uint64_t t0 = 0; t0 < r.rows; t0 += kTileRows) {
        const uint64_t t1 = std::min(r.rows, t0 + kTileRows);
        // This must come before the cells of the tile are set, or it would erase them. It also
        // means the buffer may arrive uninitialised.
        for (uint64_t row = t0; row < t1; ++row) std::memset(out + row * r.cols + c0, 0, width);
        for (uint64_t c = 0; c < width; ++c) {
            std::size_t k = cur[c];
            for (; k < end[c]; ++k) {
                const uint64_t row = static_cast<uint64_t>(cells[k].j) - static_cast<uint64_t>(r.min_j);
                // Cells of one column ascend in j, so the first one past the tile ends the column
                // for now. The cursor saved below resumes there in the next tile, and no cell is
                // set twice.
                if (row >= t1) break;
                out[row * r.cols + c0 + c] = 1;
            }
            cur[c] = k;
        }
    }
}

void fill_raster(const CellSet& cells, const LayerRaster& r, uint8_t* out) {
    // Rounded up, so a narrower last band takes the rest: 600 columns give bands of 256, 256 and
    // 88.
    const uint64_t bands = (r.cols + kBandCols - 1) / kBandCols;
    const auto band = [&](std::size_t b) {
        const uint64_t c0 = b * kBandCols;
        fill_band(cells, r, out, c0, std::min(r.cols, c0 + kBandCols));
    };
    // Rasters under 2^20 bytes are filled on the calling thread. The product cannot overflow
    // because layer_raster has checked it.
    if (r.rows * r.cols < (uint64_t{1} << 20)) {
        for (std::size_t b = 0; b < bands; ++b) band(b);
    } else {
        pool::for_each_index(static_cast<std::size_t>(bands), band);
    }
}

}  // namespace

// The order of steps matters: the size is checked and reserved before the buffer is requested, and
// the box is stored in r only once it is known to fit.
LayerRaster layer_raster(const CellSet& cells, const RasterBuffer& buffer, const budget::Subject* subject) {
    LayerRaster r;
    if (cells.empty()) return r;
    // Cells are sorted by i, so the i range is at the ends; j needs a scan.
    const int64_t min_i = cells.front().i, max_i = cells.back().i;
    int64_t min_j = cells.front().j, max_j = cells.front().j;
    for (const Cell& c : cells) {
        min_j = std::min(min_j, c.j);
        max_j = std::max(max_j, c.j);
    }
    // Spans in unsigned arithmetic: the full 64-bit range is 2^64 indices, which wraps.
    const uint64_t di = static_cast<uint64_t>(max_i) - static_cast<uint64_t>(min_i);
    const uint64_t dj = static_cast<uint64_t>(max_j) - static_cast<uint64_t>(min_j);
    uint64_t bytes = 0;
    budget::Subject raster;
    raster.what = "the raster";
    const budget::Subject& named = subject ? *subject : raster;
    char detail[96];
    // One is added in floating point, where the largest 64-bit span does not wrap to 0.
    std::snprintf(detail, sizeof detail, " (%.4g x %.4g cells at a byte each)", static_cast<double>(di) + 1.0,
                  static_cast<double>(dj) + 1.0);
    // The spans are tested first because adding 1 to the largest value gives 0, which the overflow
    // check on the product would accept. A size that cannot be represented is reported as the
    // largest 64-bit value.
    if (di == std::numeric_limits<uint64_t>::max() || dj == std::numeric_limits<uint64_t>::max() ||
        __builtin_mul_overflow(di + 1, dj + 1, &bytes) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        budget::refuse(named, std::numeric_limits<uint64_t>::max(), detail);
    if (bytes > budget::limit()) budget::refuse(named, bytes, detail);
    // A named local, so the charge lasts through the fill and is also released if the buffer
    // callback throws.
    const budget::Reservation hold(static_cast<std::size_t>(bytes), &named);
    r.cols = di + 1;
    r.rows = dj + 1;
    r.min_i = min_i;
    r.min_j = min_j;
    uint8_t* out = buffer(static_cast<std::size_t>(bytes));
    fill_raster(cells, r, out);
    return r;
}

Result<LayerRaster> occupancy_grid(const lo::Program& p, uint64_t layer, int64_t resolution_um,
                                   const RasterBuffer& buffer) {
    // Tested before the index is narrowed or used: with 5 layers, 0 to 4 pass.
    if (layer >= p.layers.size()) return Error{std::string(kLayerOutOfRange)};
    const std::size_t index = static_cast<std::size_t>(layer);
    const LayerOccupancy occ = denote_layer(p.layers[index], resolution_um, index);
    // Describes the layer for a budget refusal. The resolution is taken from the occupancy, so it
    // is the one in effect and not the raw argument.
    budget::Subject subject;
    subject.what = "the raster of layer";
    subject.index = static_cast<int64_t>(index);
    subject.has_z = true;
    subject.z_um = occ.z_um;
    subject.resolution_um = occ.resolution_um;
    return layer_raster(occ.cells, buffer, &subject);
}

namespace {

// Running totals of nodes and edges ahead of a layer, used as the positions where its slices
// start.
struct LayerNodes {
    std::size_t nodes = 0;
    std::size_t edges = 0;
};

}  // namespace

TravelGraph travel_graph(const lo::Program& p) {
    const std::size_t n = p.layers.size();
    std::vector<LayerNodes> first(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t here = 0;
        // Counts only toolpaths with points. The fill below skips the same ones, and the two must
        // agree or layers would write into each other's slices.
        for (const auto& tp : p.layers[k].toolpaths) here += !tp.path.points.empty();
        first[k + 1].nodes = first[k].nodes + here;
        // A chain of here nodes has here - 1 edges; the test keeps 0 from wrapping. Layers with 3,
        // 0 and 2 such toolpaths start at nodes 0, 3, 3 and edges 0, 2, 2, with totals of 5 and 3.
        first[k + 1].edges = first[k].edges + (here ? here - 1 : 0);
    }
    TravelGraph g;
    g.nodes.resize(first[n].nodes);
    g.edges.resize(first[n].edges);
    pool::for_each_index(n, [&](std::size_t k) {
        const lo::Layer& layer = p.layers[k];
        const double z = static_cast<double>(layer.z_um);
        std::size_t node = first[k].nodes, edge = first[k].edges;
        // Starts as null for each layer, so no edge joins two layers.
        const Point* prev_last = nullptr;
        for (const auto& tp : layer.toolpaths) {
            const auto& pts = tp.path.points;
            if (pts.empty()) continue;
            // Summed in 128 bits, since adding just two 64-bit coordinates can overflow.
            __int128 sx = 0, sy = 0;
            for (const Point& q : pts) {
                sx += q.x;
                sy += q.y;
            }
            const double count = static_cast<double>(pts.size());
            // The plain mean of the points, not weighted by segment length: (0,0), (10,0), (10,0)
            // gives x = 20 / 3.
            g.nodes[node] = TravelNode{static_cast<double>(sx) / count, static_cast<double>(sy) / count, z};
            if (prev_last) {
                // Differences in 128 bits: two 64-bit coordinates can be 2^64 apart.
                const double dx = static_cast<double>(static_cast<__int128>(pts.front().x) - prev_last->x);
                const double dy = static_cast<double>(static_cast<__int128>(pts.front().y) - prev_last->y);
                // Node numbers run across the whole plan, and node - 1 is the previous toolpath
                // with points even if empty ones lie between. A hop of 3 by 4 weighs 5.
                g.edges[edge++] = TravelEdge{node - 1, node, std::sqrt(dx * dx + dy * dy)};
            }
            prev_last = &pts.back();
            ++node;
        }
    });
    return g;
}

// Nodes are written as [x, y, z] and edges as [from, to, weight]. Edges refer to nodes by their
// position in the array, so the nodes must be written in stored order.
std::string travel_graph_to_json(const TravelGraph& g) {
    json::Writer w(128 + 90 * g.nodes.size() + 80 * g.edges.size());
    w.begin_object();
    w.key("nodes");
    w.begin_array();
    for (const TravelNode& v : g.nodes) {
        w.begin_array();
        w.f64(v.x);
        w.f64(v.y);
        w.f64(v.z);
        w.end_array();
    }
    w.end_array();
    w.key("edges");
    w.begin_array();
    for (const TravelEdge& e : g.edges) {
        w.begin_array();
        w.u64(e.from);
        w.u64(e.to);
        w.f64(e.weight);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace vesk
