#include "vesk/ir/lo_json.hpp"

#include <string_view>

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

bool read_points(Reader& r, std::vector<Point>& out) {
    if (!r.begin_array("a sequence")) return false;
    while (r.next_element()) {
        out.emplace_back();
        if (!read_point(r, out.back())) return false;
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

bool read_layers(Reader& r, std::vector<lo::Layer>& out) {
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

Result<lo::Program> lo_program_from_json(std::string_view text) {
    json::Reader r(text);
    lo::Program p;
    if (read_lo_program(r, p) && r.finish()) return p;
    return r.take_error();
}

void write_lo_program(json::Writer& w, const lo::Program& p) {
    w.begin_object();
    w.key("layers");
    w.begin_array();
    for (const auto& layer : p.layers) {
        w.begin_object();
        w.key("z_um");
        w.i64(layer.z_um);
        w.key("toolpaths");
        w.begin_array();
        for (const auto& tp : layer.toolpaths) {
            w.begin_object();
            w.key("kind");
            if (tp.kind.is_travel()) {
                w.string("Travel");
            } else {
                w.begin_object();
                w.key("Extrude");
                w.string(region_kind_name(tp.kind.role()));
                w.end_object();
            }
            w.key("path");
            w.begin_object();
            w.key("points");
            w.begin_array();
            for (const Point& pt : tp.path.points) {
                w.begin_object();
                w.key("x");
                w.i64(pt.x);
                w.key("y");
                w.i64(pt.y);
                w.end_object();
            }
            w.end_array();
            w.end_object();
            w.key("width_um");
            w.i64(tp.width_um);
            if (tp.flow_e) {
                w.key("flow_e");
                w.f64(*tp.flow_e);
            }
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string lo_program_to_json(const lo::Program& p) {
    json::Writer w;
    write_lo_program(w, p);
    return w.take();
}

}  // namespace vesk
