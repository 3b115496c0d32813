#include "vesk/ir/lo_json.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vesk/json/chunked.hpp"
#include "vesk/json/number.hpp"
#include "vesk/json/pieces.hpp"
#include "vesk/json/reader_impl.hpp"
#include "vesk/support/budget.hpp"
#include "vesk/support/pool.hpp"
#include "vesk/support/prefault.hpp"

namespace vesk {

namespace {

using json::Reader;
using Kind = Reader::Kind;

// Counts the rest of a positional record that has too many elements (the first surplus
// element is next) and reports its length.
bool fail_too_long(Reader& r, std::size_t seen, std::string_view expected) {
    std::size_t n = seen + 1;
    if (!r.skip_value()) return false;
    while (r.next_element()) {
        if (!r.skip_value()) return false;
        ++n;
    }
    if (r.failed()) return false;
    r.fail_invalid_length(n, expected);
    return false;
}

// Enters the next element of a positional record; reports a short record.
bool element(Reader& r, std::size_t seen, std::string_view expected) {
    if (r.next_element()) return true;
    if (!r.failed()) r.fail_invalid_length(seen, expected);
    return false;
}

// A one-member map naming a unit variant ends here; anything more is an error.
bool end_single(Reader& r, std::string_view what) {
    std::string_view key;
    if (!r.next_key(key)) return !r.failed();
    std::string m = "invalid value: map with more than one key, expected ";
    m += what;
    r.fail(m);
    return false;
}

bool role_from_name(Reader& r, std::string_view s, RegionKind& out) {
    if (s == "Perimeter")
        out = RegionKind::Perimeter;
    else if (s == "Infill")
        out = RegionKind::Infill;
    else if (s == "Skin")
        out = RegionKind::Skin;
    else if (s == "Support")
        out = RegionKind::Support;
    else {
        r.fail_unknown_variant(s, {"Perimeter", "Infill", "Skin", "Support"});
        return false;
    }
    return true;
}

bool read_role(Reader& r, RegionKind& out) {
    Kind k = r.peek();
    if (k == Kind::String) {
        std::string_view s;
        return r.read_string(s) && role_from_name(r, s, out);
    }
    if (k == Kind::Object) {
        if (!r.begin_object("enum RegionKind")) return false;
        std::string_view key;
        if (!r.next_key(key)) {
            if (!r.failed()) r.fail("invalid value: empty map, expected enum RegionKind");
            return false;
        }
        if (!role_from_name(r, key, out) || !r.read_null()) return false;
        return end_single(r, "enum RegionKind");
    }
    r.fail_invalid_type("enum RegionKind");
    return false;
}

bool read_kind(Reader& r, SegmentKind& out) {
    Kind k = r.peek();
    if (k == Kind::String) {
        std::string_view s;
        if (!r.read_string(s)) return false;
        if (s == "Travel") {
            out = SegmentKind::travel();
            return true;
        }
        if (s == "Extrude") {
            // The role is required: {"Extrude": "Perimeter"}.
            r.fail("invalid type: unit variant, expected newtype variant");
            return false;
        }
        r.fail_unknown_variant(s, {"Travel", "Extrude"});
        return false;
    }
    if (k == Kind::Object) {
        if (!r.begin_object("enum SegmentKind")) return false;
        std::string_view key;
        if (!r.next_key(key)) {
            if (!r.failed()) r.fail("invalid value: empty map, expected enum SegmentKind");
            return false;
        }
        if (key == "Travel") {
            if (!r.read_null()) return false;
            out = SegmentKind::travel();
        } else if (key == "Extrude") {
            RegionKind role;
            if (!read_role(r, role)) return false;
            out = SegmentKind::extrude(role);
        } else {
            r.fail_unknown_variant(key, {"Travel", "Extrude"});
            return false;
        }
        return end_single(r, "enum SegmentKind");
    }
    r.fail_invalid_type("enum SegmentKind");
    return false;
}

constexpr std::string_view kPointLen = "struct Point with 2 elements";

bool read_point(Reader& r, Point& out) {
    Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("struct Point")) return false;
        bool hx = false, hy = false;
        std::string_view key;
        while (r.next_key(key)) {
            if (key.size() == 1 && (key[0] == 'x' || key[0] == 'y')) {
                bool& seen = key[0] == 'x' ? hx : hy;
                if (seen) {
                    r.fail_duplicate_field(key);
                    return false;
                }
                seen = true;
                if (!r.read_i64(key[0] == 'x' ? out.x : out.y)) return false;
            } else if (!r.skip_value()) {
                return false;
            }
        }
        if (r.failed()) return false;
        if (!hx) r.fail_missing_field("x");
        else if (!hy) r.fail_missing_field("y");
        return !r.failed();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("struct Point")) return false;
        if (!element(r, 0, kPointLen) || !r.read_i64(out.x)) return false;
        if (!element(r, 1, kPointLen) || !r.read_i64(out.y)) return false;
        if (r.next_element()) return fail_too_long(r, 2, kPointLen);
        return !r.failed();
    }
    r.fail_invalid_type("struct Point");
    return false;
}

// Points are most of a plan's text. This matches the common shapes, {"x": X, "y": Y} and
// [X, Y] with plain integer literals and any whitespace, straight off the cursor; anything
// else (other keys or order, escapes, big or non-integer numbers, errors) rewinds and takes
// the general path, which also produces the messages.
inline bool fast_point(json::ReaderAccess::Cursor& I, Point& out) {
    const char* const save = I.p;
    auto lit = [&](char c) {
        I.ws();
        if (I.p == I.end || *I.p != c) return false;
        ++I.p;
        return true;
    };
    auto key = [&](char name) {
        I.ws();
        if (I.end - I.p < 4 || I.p[0] != '"' || I.p[1] != name || I.p[2] != '"') return false;
        I.p += 3;
        return lit(':');
    };
    auto num = [&](int64_t& v) {
        I.ws();
        return I.try_fast_i64(v);
    };
    I.ws();
    if (I.p < I.end) {
        if (*I.p == '{') {
            ++I.p;
            if (key('x') && num(out.x) && lit(',') && key('y') && num(out.y) && lit('}')) return true;
        } else if (*I.p == '[') {
            ++I.p;
            if (num(out.x) && lit(',') && num(out.y) && lit(']')) return true;
        }
    }
    I.p = save;
    return false;
}

bool read_points(Reader& r, std::vector<Point>& out) {
    if (!r.begin_array("a sequence")) return false;
    json::ReaderAccess::Cursor& I = json::ReaderAccess::cursor(r);
    while (r.next_element()) {
        Point pt;
        if (!fast_point(I, pt) && !read_point(r, pt)) return false;
        out.push_back(pt);
    }
    return !r.failed();
}

constexpr std::string_view kPolylineLen = "struct Polyline with 1 element";

bool read_polyline(Reader& r, Polyline& out) {
    Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("struct Polyline")) return false;
        bool has = false;
        std::string_view key;
        while (r.next_key(key)) {
            if (key == "points") {
                if (has) {
                    r.fail_duplicate_field(key);
                    return false;
                }
                has = true;
                if (!read_points(r, out.points)) return false;
            } else if (!r.skip_value()) {
                return false;
            }
        }
        if (r.failed()) return false;
        if (!has) r.fail_missing_field("points");
        return !r.failed();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("struct Polyline")) return false;
        if (!element(r, 0, kPolylineLen) || !read_points(r, out.points)) return false;
        if (r.next_element()) return fail_too_long(r, 1, kPolylineLen);
        return !r.failed();
    }
    r.fail_invalid_type("struct Polyline");
    return false;
}

constexpr std::string_view kToolpathLen = "struct Toolpath with 3 or 4 elements";

bool read_toolpath(Reader& r, lo::Toolpath& out) {
    Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("struct Toolpath")) return false;
        bool hk = false, hp = false, hw = false, hf = false;
        std::string_view key;
        while (r.next_key(key)) {
            bool* seen = nullptr;
            if (key == "kind")
                seen = &hk;
            else if (key == "path")
                seen = &hp;
            else if (key == "width_um")
                seen = &hw;
            else if (key == "flow_e")
                seen = &hf;
            if (!seen) {
                if (!r.skip_value()) return false;
                continue;
            }
            if (*seen) {
                r.fail_duplicate_field(key);
                return false;
            }
            *seen = true;
            bool ok = seen == &hk   ? read_kind(r, out.kind)
                      : seen == &hp ? read_polyline(r, out.path)
                      : seen == &hw ? r.read_i64(out.width_um)
                                    : r.read_opt_f64(out.flow_e);
            if (!ok) return false;
        }
        if (r.failed()) return false;
        if (!hk) r.fail_missing_field("kind");
        else if (!hp) r.fail_missing_field("path");
        else if (!hw) r.fail_missing_field("width_um");
        return !r.failed();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("struct Toolpath")) return false;
        if (!element(r, 0, kToolpathLen) || !read_kind(r, out.kind)) return false;
        if (!element(r, 1, kToolpathLen) || !read_polyline(r, out.path)) return false;
        if (!element(r, 2, kToolpathLen) || !r.read_i64(out.width_um)) return false;
        if (!r.next_element()) return !r.failed();
        if (!r.read_opt_f64(out.flow_e)) return false;
        if (r.next_element()) return fail_too_long(r, 4, kToolpathLen);
        return !r.failed();
    }
    r.fail_invalid_type("struct Toolpath");
    return false;
}

bool read_toolpaths(Reader& r, std::vector<lo::Toolpath>& out) {
    if (!r.begin_array("a sequence")) return false;
    while (r.next_element()) {
        out.emplace_back();
        if (!read_toolpath(r, out.back())) return false;
    }
    return !r.failed();
}

constexpr std::string_view kLayerLen = "struct Layer with 2 elements";

bool read_layer(Reader& r, lo::Layer& out) {
    Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("struct Layer")) return false;
        bool hz = false, ht = false;
        std::string_view key;
        while (r.next_key(key)) {
            if (key == "z_um") {
                if (hz) {
                    r.fail_duplicate_field(key);
                    return false;
                }
                hz = true;
                if (!r.read_i64(out.z_um)) return false;
            } else if (key == "toolpaths") {
                if (ht) {
                    r.fail_duplicate_field(key);
                    return false;
                }
                ht = true;
                if (!read_toolpaths(r, out.toolpaths)) return false;
            } else if (!r.skip_value()) {
                return false;
            }
        }
        if (r.failed()) return false;
        if (!hz) r.fail_missing_field("z_um");
        else if (!ht) r.fail_missing_field("toolpaths");
        return !r.failed();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("struct Layer")) return false;
        if (!element(r, 0, kLayerLen) || !r.read_i64(out.z_um)) return false;
        if (!element(r, 1, kLayerLen) || !read_toolpaths(r, out.toolpaths)) return false;
        if (r.next_element()) return fail_too_long(r, 2, kLayerLen);
        return !r.failed();
    }
    r.fail_invalid_type("struct Layer");
    return false;
}

// Where a layer after the first may begin, at or after g: an object whose first key is
// "z_um" (the writer's order) and whose previous non-whitespace byte is a comma; `end` when
// there is none. A guess only has to be cheap: the chunks' chaining decides (see below).
const char* guess_layer_start(const char* floor, const char* g, const char* end) {
    using json::chunked::detail::after;
    static constexpr std::string_view kKey = "\"z_um\"";
    for (const char* q = g; q < end;) {
        const void* hit = memmem(q, static_cast<std::size_t>(end - q), kKey.data(), kKey.size());
        if (!hit) return end;
        const char* k = static_cast<const char*>(hit);
        if (after(floor, k, '{')) {
            const char* open = k - 1;
            while (*open != '{') --open;
            if (after(floor, open, ',')) return open;
        }
        q = k + 1;
    }
    return end;
}

// The layers array of a large plan read in parallel chunks (json/chunked.hpp): the text is
// cut at guessed layer starts and each chunk is read with read_layer, at the nesting depth
// the layers have in the whole text so that the nesting limit binds alike. The chunks count
// only when they chain exactly, the first starting at the array's first element, so the
// layers are what the serial loop reads. Anything else returns false with the reader
// untouched, and the serial loop reads the array: accepted input, values and messages do
// not depend on this path.
bool read_layers_in_chunks(Reader& r, std::vector<lo::Layer>& out) {
    using json::detail::skip_ws;
    json::ReaderAccess::Cursor& I = json::ReaderAccess::cursor(r);
    // Members passed over (the artifact's in-place plan), units of the memory budget (where
    // loops stay on one thread) and plans read inside a parallel loop (the pool is busy with
    // the loop's other items; more splitting measured slower there) keep the serial loop.
    if (r.failed() || I.pass_at != I.pass_end || budget::in_unit() || pool::in_task()) return false;
    const char* const end = I.end;
    const char* const open = skip_ws(I.p, end);
    if (open == end || *open != '[') return false;
    // The array and a layer inside it must fit under the nesting limit; else the serial
    // loop reports the limit.
    const int depth = I.depth + 1;
    if (depth + 1 > json::kMaxDepth) return false;
    const char* const first = skip_ws(open + 1, end);
    if (first == end || *first != '{') return false;
    std::vector<std::vector<lo::Layer>> parts;
    const char* const close = json::chunked::read_elements(
        first, end, std::size_t{1} << 16, parts, [&](const char* g) { return guess_layer_start(first, g, end); },
        [&] {
            // One reader per chunk, over the rest of the text; each layer is read from its start,
            // inside the array and as deep as in the whole text. A failure ends the chunk.
            auto sub = std::make_unique<Reader>(std::string_view(first, static_cast<std::size_t>(end - first)));
            return [&, sub = std::move(sub)](const char*& q, const char*, lo::Layer& layer) {
                json::ReaderAccess::Cursor& S = json::ReaderAccess::cursor(*sub);
                if (*q != '{') return false;
                S.p = q;
                S.depth = depth;
                S.frames[depth - 1].is_array = true;
                S.frames[depth - 1].started = true;
                if (!read_layer(*sub, layer)) return false;
                q = S.p;
                return true;
            };
        });
    if (close == nullptr) return false;
    std::size_t total = out.size();
    for (const auto& part : parts) total += part.size();
    out.reserve(total);
    for (auto& part : parts)
        for (auto& layer : part) out.push_back(std::move(layer));
    I.p = close + 1;  // as the serial loop leaves it: past the closing bracket, at the same depth
    return true;
}

bool read_layers(Reader& r, std::vector<lo::Layer>& out) {
    if (read_layers_in_chunks(r, out)) return true;
    if (!r.begin_array("a sequence")) return false;
    while (r.next_element()) {
        out.emplace_back();
        if (!read_layer(r, out.back())) return false;
    }
    return !r.failed();
}

constexpr std::string_view kProgramLen = "struct Program with 1 element";

}  // namespace

bool read_lo_program(json::Reader& r, lo::Program& out) {
    out.layers.clear();
    Kind k = r.peek();
    if (k == Kind::Object) {
        if (!r.begin_object("struct Program")) return false;
        bool has = false;
        std::string_view key;
        while (r.next_key(key)) {
            if (key == "layers") {
                if (has) {
                    r.fail_duplicate_field(key);
                    return false;
                }
                has = true;
                if (!read_layers(r, out.layers)) return false;
            } else if (!r.skip_value()) {
                return false;
            }
        }
        if (r.failed()) return false;
        if (!has) r.fail_missing_field("layers");
        return !r.failed();
    }
    if (k == Kind::Array) {
        if (!r.begin_array("struct Program")) return false;
        if (!element(r, 0, kProgramLen) || !read_layers(r, out.layers)) return false;
        if (r.next_element()) return fail_too_long(r, 1, kProgramLen);
        return !r.failed();
    }
    r.fail_invalid_type("struct Program");
    return false;
}

namespace detail {

bool lo_layers_read_in_chunks(std::string_view text) {
    json::Reader r(text);
    std::vector<lo::Layer> layers;
    if (r.peek() == Kind::Array) return r.begin_array("") && r.next_element() && read_layers_in_chunks(r, layers);
    if (!r.begin_object("")) return false;
    std::string_view key;
    while (r.next_key(key))
        if (key == "layers") return read_layers_in_chunks(r, layers);
        else if (!r.skip_value()) return false;
    return false;
}

}  // namespace detail

Result<lo::Program> lo_program_from_json(std::string_view text) {
    json::Reader r(text);
    lo::Program p;
    if (read_lo_program(r, p) && r.finish()) return p;
    return r.take_error();
}

namespace {

// The writer's pretty form of a plan is fixed text around the numbers, so it is written from
// precomputed pieces in two passes over the same code: one that only adds up the length and
// one that writes into the buffer sized by the first. The result is the same text that the
// generic Writer calls would produce (the tests compare the two).

using Piece = json::TextPiece;
constexpr std::size_t kSlack = json::kPieceSlack;

// Out of line: built once per call, and GCC 12 reports false -Wrestrict overlaps when
// these string appends are inlined into the constructor below.
[[gnu::noinline]] Piece& nl(Piece& p, std::size_t depth) {
    p.text += '\n';
    p.text.append(depth * 2, ' ');
    return p;
}

[[gnu::noinline]] void add(Piece& p, std::string_view text) { p.text.append(text.data(), text.size()); }

void add(Piece& p, const Piece& q) { add(p, std::string_view(q.text)); }

// The fixed text of a plan written at `depth` levels of indentation.
struct Pieces {
    Piece empty, open, program_open, layer_first, layer_next, after_z, tp_first, tp_next, kind_travel,
        kind_extrude[4], after_kind, pt_first, pt_next, pt_mid, pt_end, points_close, after_points,
        flow, tp_end, tps_close, layer_end, layers_close, program_close;

    explicit Pieces(std::size_t d) {
        add(empty, "[]");
        add(open, "[");
        add(program_open, "{");
        add(nl(program_open, d + 1), "\"layers\": ");
        add(nl(layer_first, d + 2), "{");
        add(nl(layer_first, d + 3), "\"z_um\": ");
        add(layer_next, ",");
        add(layer_next, layer_first);
        add(after_z, ",");
        add(nl(after_z, d + 3), "\"toolpaths\": ");
        add(nl(tp_first, d + 4), "{");
        add(nl(tp_first, d + 5), "\"kind\": ");
        add(tp_next, ",");
        add(tp_next, tp_first);
        add(kind_travel, "\"Travel\"");
        for (int r = 0; r < 4; ++r) {
            Piece& k = kind_extrude[r];
            add(k, "{");
            add(nl(k, d + 6), "\"Extrude\": \"");
            add(k, region_kind_name(static_cast<RegionKind>(r)));
            add(k, "\"");
            add(nl(k, d + 5), "}");
        }
        add(after_kind, ",");
        add(nl(after_kind, d + 5), "\"path\": {");
        add(nl(after_kind, d + 6), "\"points\": ");
        add(nl(pt_first, d + 7), "{");
        add(nl(pt_first, d + 8), "\"x\": ");
        add(pt_next, ",");
        add(pt_next, pt_first);
        add(pt_mid, ",");
        add(nl(pt_mid, d + 8), "\"y\": ");
        add(nl(pt_end, d + 7), "}");
        add(nl(points_close, d + 6), "]");
        add(nl(after_points, d + 5), "},");
        add(nl(after_points, d + 5), "\"width_um\": ");
        add(flow, ",");
        add(nl(flow, d + 5), "\"flow_e\": ");
        add(nl(tp_end, d + 4), "}");
        add(nl(tps_close, d + 3), "]");
        add(nl(layer_end, d + 2), "}");
        add(nl(layers_close, d + 1), "]");
        add(nl(program_close, d), "}");
        for (Piece* p : {&empty, &open, &program_open, &layer_first, &layer_next, &after_z, &tp_first,
                         &tp_next, &kind_travel, &kind_extrude[0], &kind_extrude[1], &kind_extrude[2],
                         &kind_extrude[3], &after_kind, &pt_first, &pt_next, &pt_mid, &pt_end,
                         &points_close, &after_points, &flow, &tp_end, &tps_close, &layer_end,
                         &layers_close, &program_close})
            p->seal();
    }
};

struct CountSink {
    std::size_t n = 0;
    void put(const Piece& s) { n += s.size; }
    void put_i64(int64_t v) { n += json::decimal_width(v); }
    void put_f64(double v) {
        char tmp[json::kMaxF64Chars];
        n += static_cast<std::size_t>(json::write_f64(tmp, v) - tmp);
    }
};

struct WriteSink {
    char* o;
    // Fixed-size copies may run up to here (other layers' text may follow, written at the
    // same time by other workers).
    char* limit;
    void put(const Piece& s) { o = json::put(o, limit, s); }
    void put_i64(int64_t v) { o = json::write_i64(o, v); }
    void put_f64(double v) { o = json::write_f64(o, v); }
};

// One layer's text, from the separator before it to its closing brace.
template <class Sink>
void emit_layer(Sink& s, const Pieces& k, const lo::Layer& layer, bool first) {
    s.put(first ? k.layer_first : k.layer_next);
    s.put_i64(layer.z_um);
    s.put(k.after_z);
    if (layer.toolpaths.empty()) {
        s.put(k.empty);
    } else {
        s.put(k.open);
        bool first_tp = true;
        for (const auto& tp : layer.toolpaths) {
            s.put(first_tp ? k.tp_first : k.tp_next);
            first_tp = false;
            s.put(tp.kind.is_travel() ? k.kind_travel : k.kind_extrude[static_cast<uint8_t>(tp.kind.role())]);
            s.put(k.after_kind);
            const auto& pts = tp.path.points;
            if (pts.empty()) {
                s.put(k.empty);
            } else {
                s.put(k.open);
                for (std::size_t i = 0; i < pts.size(); ++i) {
                    s.put(i == 0 ? k.pt_first : k.pt_next);
                    s.put_i64(pts[i].x);
                    s.put(k.pt_mid);
                    s.put_i64(pts[i].y);
                    s.put(k.pt_end);
                }
                s.put(k.points_close);
            }
            s.put(k.after_points);
            s.put_i64(tp.width_um);
            if (tp.flow_e) {
                s.put(k.flow);
                s.put_f64(*tp.flow_e);
            }
            s.put(k.tp_end);
        }
        s.put(k.tps_close);
    }
    s.put(k.layer_end);
}

template <class Sink>
void emit_head(Sink& s, const Pieces& k, const lo::Program& p) {
    s.put(k.program_open);
    s.put(p.layers.empty() ? k.empty : k.open);
}

template <class Sink>
void emit_tail(Sink& s, const Pieces& k, const lo::Program& p) {
    if (!p.layers.empty()) s.put(k.layers_close);
    s.put(k.program_close);
}

// Below this many points a plan is written on the calling thread alone.
constexpr std::size_t kParallelPoints = 100000;

}  // namespace

void write_lo_program(json::Writer& w, const lo::Program& p) {
    std::size_t depth = 0;
    std::string& out = w.raw_value(depth);
    const Pieces pieces(depth);
    const std::size_t nl = p.layers.size();
    std::size_t points = 0;
    for (const auto& l : p.layers)
        for (const auto& tp : l.toolpaths) points += tp.path.points.size();
    const bool parallel = points >= kParallelPoints && nl > 1;

    // Exact length of every layer's text, then of the whole.
    std::vector<std::size_t> sizes(nl);
    auto count_layer = [&](std::size_t i) {
        CountSink c;
        emit_layer(c, pieces, p.layers[i], i == 0);
        sizes[i] = c.n;
    };
    if (parallel)
        pool::for_each_index(nl, count_layer);
    else
        for (std::size_t i = 0; i < nl; ++i) count_layer(i);
    CountSink head, tail;
    emit_head(head, pieces, p);
    emit_tail(tail, pieces, p);
    std::vector<std::size_t> offsets(nl);
    std::size_t total = head.n;
    for (std::size_t i = 0; i < nl; ++i) {
        offsets[i] = total;
        total += sizes[i];
    }
    total += tail.n;

    const std::size_t start = out.size();
    // Reused storage (see json::Writer) is already faulted in.
    const bool fresh = out.capacity() < start + total + kSlack;
    out.reserve(start + total + kSlack);
    if (parallel && fresh) memory::prefault(out.data() + start, total);
    out.resize(start + total + kSlack);
    char* base = out.data() + start;
    WriteSink hs{base, base + head.n};
    emit_head(hs, pieces, p);
    auto write_layer = [&](std::size_t i) {
        char* end = base + offsets[i] + sizes[i];
        WriteSink s{base + offsets[i], parallel ? end : base + total + kSlack};
        emit_layer(s, pieces, p.layers[i], i == 0);
        if (s.o != end) throw std::logic_error("plan writer: length mismatch");
    };
    if (parallel)
        pool::for_each_index(nl, write_layer);
    else
        for (std::size_t i = 0; i < nl; ++i) write_layer(i);
    WriteSink ts{base + total - tail.n, base + total + kSlack};
    emit_tail(ts, pieces, p);
    if (ts.o != base + total) throw std::logic_error("plan writer: length mismatch");
    out.resize(start + total);
}

std::string lo_program_to_json(const lo::Program& p) {
    json::Writer w;
    write_lo_program(w, p);
    return w.take();
}

std::string lo_program_to_json(const lo::Program& p, std::string&& storage) {
    json::Writer w(std::move(storage));
    write_lo_program(w, p);
    return w.take();
}

}  // namespace vesk
