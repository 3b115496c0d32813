#include "vesk/ir/occupancy_json.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vesk/json/digits.hpp"
#include "vesk/json/pieces.hpp"
#include "vesk/support/budget.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/support/prefault.hpp"

namespace vesk {

namespace {

using json::make_piece;
using json::put;
using json::ShortPiece;

// A cell is written as the column piece "        [\n          I" and the row piece
// ",\n          J\n        ]", with ",\n" between cells.
constexpr std::string_view kHead = "{\n  \"layers\": [\n";
constexpr std::string_view kTail = "  ]\n}";
constexpr std::string_view kLayerZ = "    {\n      \"z_um\": ";
constexpr std::string_view kLayerR = ",\n      \"resolution_um\": ";
constexpr std::string_view kNoCells = ",\n      \"cells\": []\n    }";
constexpr std::string_view kCellsOpen = ",\n      \"cells\": [\n";
constexpr std::string_view kCellsClose = "\n      ]\n    }";
constexpr std::string_view kColumnLead = "        [\n          ";
constexpr std::string_view kRowLead = ",\n          ";
constexpr std::string_view kRowTail = "\n        ]";
constexpr std::string_view kComma = ",\n";

// Exact length of a layer's text (its separator included) and the span of its rows.
struct LayerText {
    std::size_t size = 0;
    int64_t jmin = 0, jmax = 0;
};

LayerText measure_layer(const LayerOccupancy& layer, bool last) {
    LayerText t;
    const CellSet& cells = layer.cells;
    t.size = kLayerZ.size() + json::decimal_width(layer.z_um) + kLayerR.size() +
             json::decimal_width(layer.resolution_um) + (last ? 1 : 2);
    if (cells.empty()) {
        t.size += kNoCells.size();
        return t;
    }
    std::size_t digits = 0;
    int64_t jmin = cells[0].j, jmax = cells[0].j;
    for (std::size_t k = 0; k < cells.size();) {
        // Cells are sorted by i: a column's i is measured once.
        std::size_t e = k;
        const int64_t i = cells[k].i;
        for (; e < cells.size() && cells[e].i == i; ++e) {
            const int64_t j = cells[e].j;
            jmin = std::min(jmin, j);
            jmax = std::max(jmax, j);
            digits += json::decimal_width(j);
        }
        digits += (e - k) * json::decimal_width(i);
        k = e;
    }
    t.jmin = jmin;
    t.jmax = jmax;
    const std::size_t n = cells.size();
    t.size += kCellsOpen.size() + kCellsClose.size() + digits +
              n * (kColumnLead.size() + kRowLead.size() + kRowTail.size()) + (n - 1) * kComma.size();
    return t;
}

char* write_layer(char* p, const LayerOccupancy& layer, const LayerText& t, bool last) {
    const CellSet& cells = layer.cells;
    p = put(p, kLayerZ);
    p = json::write_i64(p, layer.z_um);
    p = put(p, kLayerR);
    p = json::write_i64(p, layer.resolution_um);
    if (cells.empty()) {
        p = put(p, kNoCells);
    } else {
        p = put(p, kCellsOpen);
        // Row pieces indexed by j - jmin, when the rows are few next to the cells (the
        // usual case); otherwise each row is formatted on the spot.
        const uint64_t rows = static_cast<uint64_t>(t.jmax) - static_cast<uint64_t>(t.jmin);
        const bool table = rows < cells.size() + 4096;
        std::vector<ShortPiece> row_pieces;
        if (table) {
            row_pieces.resize(static_cast<std::size_t>(rows + 1));
            for (uint64_t k = 0; k <= rows; ++k)
                make_piece(row_pieces[k], kRowLead, static_cast<int64_t>(static_cast<uint64_t>(t.jmin) + k), kRowTail);
        }
        ShortPiece column{}, row{};
        int64_t current_i = cells[0].i;
        make_piece(column, kColumnLead, current_i, "");
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const Cell c = cells[k];
            if (c.i != current_i) {
                current_i = c.i;
                make_piece(column, kColumnLead, current_i, "");
            }
            if (k) p = put(p, kComma);
            p = put(p, column);
            if (table) {
                p = put(p, row_pieces[static_cast<std::size_t>(static_cast<uint64_t>(c.j) - static_cast<uint64_t>(t.jmin))]);
            } else {
                make_piece(row, kRowLead, c.j, kRowTail);
                p = put(p, row);
            }
        }
        p = put(p, kCellsClose);
    }
    return put(p, last ? std::string_view("\n") : kComma);
}

}  // namespace

std::string occupancy_to_json(const Occupancy& occ) {
    std::string out;
    occupancy_to_json(occ, out);
    return out;
}

void occupancy_to_json(const Occupancy& occ, std::string& out) {
    if (occ.empty()) {
        out.assign("{\n  \"layers\": []\n}");
        return;
    }
    budget::Subject text;
    text.what = "the occupancy JSON";
    // Every layer's exact length first, so that the text is one buffer of the final size
    // and the layers can be written into their own slices in parallel.
    const std::size_t n = occ.size();
    const std::vector<LayerText> texts =
        pool::map<LayerText>(n, [&](std::size_t i) { return measure_layer(occ[i], i + 1 == n); });
    std::vector<std::size_t> offsets(n);
    std::size_t total = kHead.size();
    for (std::size_t i = 0; i < n; ++i) {
        offsets[i] = total;
        total += texts[i].size;
    }
    total += kTail.size();
    // The text and the copy a caller makes of it (a Python str), held while it is written.
    const budget::Reservation hold(total > SIZE_MAX / 2 ? SIZE_MAX : 2 * total, &text);
    out.clear();
    if (out.capacity() < total) {
        out.reserve(total);
        memory::prefer_huge_pages(out.data(), total);
    }
    out.resize(total);
    char* base = out.data();
    put(base, kHead);
    pool::for_each_index(n, [&](std::size_t i) {
        char* end = write_layer(base + offsets[i], occ[i], texts[i], i + 1 == n);
        if (end != base + offsets[i] + texts[i].size) throw std::logic_error("occupancy text length");
    });
    put(base + total - kTail.size(), kTail);
}

}  // namespace vesk
