/*
 * Converts the high-level program between JSON text and its structs, and builds the demo square.
 * Reading descends from read_program through layers, regions, areas and fills to points, mostly by
 * read_record for structs and read_list for vectors, with callbacks that fill the caller's object
 * in place. A false return means the read stopped; the error stays in the shared Reader and
 * travels up until hi_program_from_json takes it. Writing is one walk over the structs, emitting
 * the member names the readers look for.
 */
#include "vesk/ir/hi_json.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace vesk {
namespace {

using json::Reader;
using json::Writer;

// Reads a record given either as an object (members by name, any order, unknown ones
// skipped) or as an array of its field values in declaration order. `field(k, r)` reads the
// value of field k. Every field is required.
template <std::size_t N, class Field>
bool read_record(Reader& r, std::string_view type_name, std::string_view array_form,
                 const std::array<std::string_view, N>& names, Field&& field) {
    switch (r.peek()) {
        case Reader::Kind::Object: {
            if (!r.begin_object(type_name)) return false;
            std::array<bool, N> seen{};
            std::string_view key;
            while (r.next_key(key)) {
                // Linear search over the few names; k stops at N when the key matches none of
                // them.
                std::size_t k = 0;
                while (k < N && names[k] != key) ++k;
                if (k == N) {
                    if (!r.skip_value()) return false;
                    continue;
                }
                // A repeat is refused before its value is read, so the first value is not
                // overwritten.
                if (seen[k]) {
                    r.fail_duplicate_field(names[k]);
                    return false;
                }
                seen[k] = true;
                if (!field(k, r)) return false;
            }
            // next_key returns false both at the closing brace and on an error, so failed() must
            // be asked before a field can be called missing.
            if (r.failed()) return false;
            // Reports the first gap in declaration order: an empty object read as a Point names
            // "x", not "y".
            for (std::size_t k = 0; k < N; ++k)
                if (!seen[k]) {
                    r.fail_missing_field(names[k]);
                    return false;
                }
            return true;
        }
        case Reader::Kind::Array: {
            if (!r.begin_array(type_name)) return false;
            std::size_t n = 0;
            while (r.next_element()) {
                // Surplus elements are skipped but still counted, so that the message gives the
                // real length: [1, 2, 3] read as a Point fails with 3, [1] with 1.
                if (n < N) {
                    if (!field(n, r)) return false;
                } else if (!r.skip_value()) {
                    return false;
                }
                ++n;
            }
            if (r.failed()) return false;
            if (n != N) {
                r.fail_invalid_length(n, array_form);
                return false;
            }
            return true;
        }
        default:
            r.fail_invalid_type(type_name);
            return false;
    }
}

// Replaces the contents of `out` with the array's elements, each built in place by `elem`. On
// failure `out` keeps what was read so far, with the element that failed as its last.
template <class T, class Elem>
bool read_list(Reader& r, std::vector<T>& out, std::string_view what, Elem&& elem) {
    if (!r.begin_array(what)) return false;
    out.clear();
    while (r.next_element()) {
        out.emplace_back();
        if (!elem(r, out.back())) return false;
    }
    return !r.failed();
}

bool read_point(Reader& r, Point& p) {
    // The order here fixes both the array form and the meaning of k in the callback, so names and
    // callback must change together. The same holds for the other records below.
    static constexpr std::array<std::string_view, 2> names{"x", "y"};
    return read_record(r, "struct Point", "struct Point with 2 elements", names,
                       [&](std::size_t k, Reader& rr) { return rr.read_i64(k == 0 ? p.x : p.y); });
}

bool read_polyline(Reader& r, Polyline& p) {
    static constexpr std::array<std::string_view, 1> names{"points"};
    return read_record(r, "struct Polyline", "struct Polyline with 1 element", names,
                       [&](std::size_t, Reader& rr) { return read_list(rr, p.points, "a sequence", read_point); });
}

bool read_kind(Reader& r, RegionKind& out) {
    static constexpr std::array<std::string_view, 4> names{"Perimeter", "Infill", "Skin", "Support"};
    // Only a plain string is accepted. The plan reader's read_role also takes {"Perimeter": null},
    // which fails here.
    if (r.peek() != Reader::Kind::String) {
        r.fail_invalid_type("enum RegionKind");
        return false;
    }
    std::string_view s;
    if (!r.read_string(s)) return false;
    for (std::size_t k = 0; k < names.size(); ++k)
        if (s == names[k]) {
            // The index is the enum value, so `names` must follow the numbering of RegionKind:
            // "Skin" is found at k = 2 and becomes RegionKind::Skin = 2.
            out = static_cast<RegionKind>(k);
            return true;
        }
    r.fail_unknown_variant(s, {names[0], names[1], names[2], names[3]});
    return false;
}

bool read_area(Reader& r, hi::Area& a) {
    // `holes` may be an empty array but not absent, since read_record requires every name.
    static constexpr std::array<std::string_view, 2> names{"outer", "holes"};
    return read_record(r, "struct Area", "struct Area with 2 elements", names, [&](std::size_t k, Reader& rr) {
        return k == 0 ? read_polyline(rr, a.outer) : read_list(rr, a.holes, "a sequence", read_polyline);
    });
}

bool read_fill(Reader& r, hi::ExtrudePath& f) {
    static constexpr std::array<std::string_view, 2> names{"path", "width_um"};
    return read_record(r, "struct ExtrudePath", "struct ExtrudePath with 2 elements", names,
                       [&](std::size_t k, Reader& rr) {
                           return k == 0 ? read_polyline(rr, f.path) : rr.read_i64(f.width_um);
                       });
}

bool read_region(Reader& r, hi::Region& g) {
    static constexpr std::array<std::string_view, 3> names{"kind", "boundary", "fills"};
    return read_record(r, "struct Region", "struct Region with 3 elements", names, [&](std::size_t k, Reader& rr) {
        if (k == 0) return read_kind(rr, g.kind);
        if (k == 1) return read_area(rr, g.boundary);
        return read_list(rr, g.fills, "a sequence", read_fill);
    });
}

// Set when a layer object lacked `regions` but held `toolpaths`: the caller passed a
// low-level plan, and the message should say so.
struct LayerReader {
    // Has meaning only after a failed read. The first failing layer ends the read, so the flag
    // describes that layer.
    bool low_level_layer = false;

    bool operator()(Reader& r, hi::Layer& l) {
        static constexpr std::array<std::string_view, 2> names{"z_um", "regions"};
        if (r.peek() == Reader::Kind::Object) {
            // Same as read_record's object form, but watching for `toolpaths`.
            if (!r.begin_object("struct Layer")) return false;
            bool seen_z = false, seen_regions = false, seen_toolpaths = false;
            std::string_view key;
            while (r.next_key(key)) {
                if (key == names[0] || key == names[1]) {
                    bool& seen = key == names[0] ? seen_z : seen_regions;
                    const std::string_view name = key == names[0] ? names[0] : names[1];
                    if (seen) {
                        r.fail_duplicate_field(name);
                        return false;
                    }
                    seen = true;
                    // Each branch is negated, so the condition is true when the chosen read
                    // failed.
                    if (name == names[0] ? !r.read_i64(l.z_um)
                                         : !read_list(r, l.regions, "a sequence", read_region))
                        return false;
                } else {
                    // Noted but otherwise treated as unknown: a layer with both `regions` and
                    // `toolpaths` is accepted and the toolpaths are dropped.
                    if (key == "toolpaths") seen_toolpaths = true;
                    if (!r.skip_value()) return false;
                }
            }
            if (r.failed()) return false;
            // Checked before `regions`, so a layer lacking both reports `z_um` and leaves
            // low_level_layer false.
            if (!seen_z) {
                r.fail_missing_field(names[0]);
                return false;
            }
            if (!seen_regions) {
                low_level_layer = seen_toolpaths;
                r.fail_missing_field(names[1]);
                return false;
            }
            return true;
        }
        // The array form carries no member names, so a low-level layer given that way cannot be
        // recognised and gets the ordinary message.
        return read_record(r, "struct Layer", "struct Layer with 2 elements", names, [&](std::size_t k, Reader& rr) {
            return k == 0 ? rr.read_i64(l.z_um) : read_list(rr, l.regions, "a sequence", read_region);
        });
    }
};

// `layer` is passed by reference all the way into read_list; a copy would lose the flag that
// hi_program_from_json reads after a failure.
bool read_program(Reader& r, hi::Program& p, LayerReader& layer) {
    static constexpr std::array<std::string_view, 1> names{"layers"};
    return read_record(r, "struct Program", "struct Program with 1 element", names, [&](std::size_t, Reader& rr) {
        return read_list(rr, p.layers, "a sequence", layer);
    });
}

void write_point(Writer& w, Point p) {
    w.begin_object();
    w.key("x");
    w.i64(p.x);
    w.key("y");
    w.i64(p.y);
    w.end_object();
}

// An empty polyline is still written with its `points` array, because read_polyline requires the
// member.
void write_polyline(Writer& w, const Polyline& p) {
    w.begin_object();
    w.key("points");
    w.begin_array();
    for (Point q : p.points) write_point(w, q);
    w.end_array();
    w.end_object();
}

}  // namespace

// The low-level flag is dropped here, and finish() is left to the caller, since more of the larger
// document may follow the program.
bool read_hi_program(json::Reader& r, hi::Program& out) {
    LayerReader layer;
    return read_program(r, out, layer);
}

Result<hi::Program> hi_program_from_json(std::string_view text) {
    json::Reader r(text);
    hi::Program p;
    LayerReader layer;
    // finish() runs only after a successful read and rejects anything but whitespace after the
    // program; either failure leaves its error in r.
    if (!read_program(r, p, layer) || !r.finish()) {
        Error e = r.take_error();
        if (layer.low_level_layer)
            e.message += "; the layer has `toolpaths` instead: a low-level plan was given where a high-level "
                         "program is expected";
        return e;
    }
    return p;
}

void write_hi_program(json::Writer& w, const hi::Program& p) {
    w.begin_object();
    w.key("layers");
    w.begin_array();
    for (const hi::Layer& l : p.layers) {
        w.begin_object();
        w.key("z_um");
        w.i64(l.z_um);
        w.key("regions");
        w.begin_array();
        for (const hi::Region& g : l.regions) {
            w.begin_object();
            w.key("kind");
            w.string(region_kind_name(g.kind));
            w.key("boundary");
            w.begin_object();
            w.key("outer");
            write_polyline(w, g.boundary.outer);
            w.key("holes");
            w.begin_array();
            for (const Polyline& h : g.boundary.holes) write_polyline(w, h);
            w.end_array();
            w.end_object();
            w.key("fills");
            w.begin_array();
            for (const hi::ExtrudePath& f : g.fills) {
                w.begin_object();
                w.key("path");
                write_polyline(w, f.path);
                w.key("width_um");
                w.i64(f.width_um);
                w.end_object();
            }
            w.end_array();
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string hi_program_to_json(const hi::Program& p) {
    json::Writer w;
    write_hi_program(w, p);
    return w.take();
}

int64_t demo_mm_to_um(double mm) {
    const double v = mm * 1000.0;
    // NaN compares false with both limits below and would reach the cast, which is undefined for
    // it. Infinities pass this test and saturate.
    if (std::isnan(v)) return 0;
    // 2^63 is exact in a double; every double below it and at or above -2^63 truncates
    // into range.
    constexpr double two63 = 9223372036854775808.0;
    // The tests are asymmetric because 2^63 is one above the int64 maximum, while -2^63 is itself
    // the minimum and may be cast.
    if (v >= two63) return std::numeric_limits<int64_t>::max();
    if (v < -two63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

hi::Program demo_square(double side_mm, double z_mm) {
    const int64_t s = demo_mm_to_um(side_mm);
    const int64_t z = demo_mm_to_um(z_mm);
    // The start point is repeated because a Polyline has no implied closing segment. A side of 20
    // mm gives s = 20000 and a path of length 80000 µm; a negative side puts the square at
    // negative x and y.
    const Polyline square{{{0, 0}, {s, 0}, {s, s}, {0, s}, {0, 0}}};
    hi::Region region;
    region.kind = RegionKind::Perimeter;
    region.boundary.outer = square;
    region.fills.push_back(hi::ExtrudePath{square, 400});
    hi::Program p;
    p.layers.push_back(hi::Layer{z, {std::move(region)}});
    return p;
}

}  // namespace vesk
