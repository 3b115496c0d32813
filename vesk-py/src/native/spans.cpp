// The plan of G-code text together with the source lines of each of its toolpaths, from one
// parse, for rewriters that edit the original text instead of emitting a new one.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "glue/bind.hpp"
#include "native/native.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/lo_json.hpp"

namespace vesk::py::native {

namespace {

// Columns of one row, all int64 in native byte order; the last holds the bits of a float64.
enum Column : std::size_t {
    kLayer, kKind, kFirstLine, kLastLine, kStartX, kStartY, kEndX, kEndY, kWidth, kZ, kLengthBits, kColumns
};

std::vector<int64_t> span_rows(const lo::Program& plan, const std::vector<ToolpathSpan>& spans) {
    std::vector<int64_t> rows;
    rows.reserve(spans.size() * kColumns);
    std::size_t k = 0;
    for (std::size_t li = 0; li < plan.layers.size(); ++li) {
        const lo::Layer& layer = plan.layers[li];
        for (const lo::Toolpath& t : layer.toolpaths) {
            const ToolpathSpan& s = spans.at(k++);
            const auto& pts = t.path.points;
            const Point a = pts.empty() ? Point{} : pts.front();
            const Point b = pts.empty() ? Point{} : pts.back();
            const double length = lo::polyline_length_um(t.path);
            int64_t bits;
            std::memcpy(&bits, &length, sizeof bits);
            const int64_t kind = t.kind.is_travel() ? -1 : static_cast<int64_t>(t.kind.role());
            const int64_t row[kColumns] = {static_cast<int64_t>(li), kind, static_cast<int64_t>(s.first_line),
                                           static_cast<int64_t>(s.last_line), a.x, a.y, b.x, b.y, t.width_um,
                                           layer.z_um, bits};
            rows.insert(rows.end(), row, row + kColumns);
        }
    }
    return rows;
}

}  // namespace

// Like parse_gcode, never raises for malformed G-code.
Ref parse_gcode_spans(const Args& a) {
    const std::string_view text = a.str(0);
    std::string json;
    std::vector<int64_t> rows;
    {
        AllowThreads unlocked;  // a pure pass over the text, no Python object touched
        std::vector<ToolpathSpan> spans;
        ParseResult r = vesk::parse_gcode(text, spans);
        rows = span_rows(r.program, spans);
        json = lo_program_to_json(r.program);
    }
    const std::size_t n = rows.size() * sizeof(int64_t);
    Ref bytes = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    char* data = PyBytes_AsString(bytes.get());
    if (!data) throw PyErrSet{};
    if (n) std::memcpy(data, rows.data(), n);
    return tuple({to_py(json), bytes});
}

}  // namespace vesk::py::native
