// Structure-aware input for the differential fuzzers: the fuzzer's bytes are read as a
// stream of choices that build plans directly, so every input is a well-formed record and
// the search spends its time in the paths under comparison rather than in the JSON lexer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "vesk/ir/hi.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk::fuzz {

// Reads choices from the input; past its end every choice is 0.
class Bytes {
public:
    Bytes(const uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
    uint64_t u64() {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = (v << 8) | u8();
        return v;
    }
    // Uniform enough in [0, n); n > 0.
    uint64_t below(uint64_t n) { return n <= 256 ? u8() % n : u64() % n; }
    bool flip() { return (u8() & 1) != 0; }
    bool done() const { return i_ >= n_; }

    // A 64-bit integer: mostly small, sometimes one of the edges of the range.
    int64_t any_int() {
        switch (u8() & 7) {
            case 0: return std::numeric_limits<int64_t>::min();
            case 1: return std::numeric_limits<int64_t>::max();
            case 2: return static_cast<int64_t>(u64());
            case 3: return -static_cast<int64_t>(u8());
            default: return static_cast<int64_t>(u8()) * 100 + u8();
        }
    }
    // A finite double from a handful of shapes (integers, fractions, extremes, subnormals).
    double any_finite() {
        switch (u8() & 7) {
            case 0: return 0.0;
            case 1: return -0.0;
            case 2: return static_cast<double>(static_cast<int8_t>(u8()));
            case 3: return std::numeric_limits<double>::denorm_min() * u8();
            case 4: return std::numeric_limits<double>::max() / (1 + u8());
            default: {
                uint64_t bits = u64();
                double d;
                std::memcpy(&d, &bits, sizeof d);
                return d == d && d - d == 0 ? d : 1.5;
            }
        }
    }

private:
    const uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
};

inline SegmentKind any_kind(Bytes& b) {
    const uint8_t k = b.u8() % 5;
    return k == 4 ? SegmentKind::travel() : SegmentKind::extrude(static_cast<RegionKind>(k));
}

// A plan of at most 4 layers, 5 toolpaths a layer and 7 points a path, any values.
inline lo::Program any_plan(Bytes& b) {
    lo::Program p;
    p.layers.resize(b.below(5));
    for (lo::Layer& l : p.layers) {
        l.z_um = b.any_int();
        l.toolpaths.resize(b.below(6));
        for (lo::Toolpath& t : l.toolpaths) {
            t.kind = any_kind(b);
            t.path.points.resize(b.below(8));
            for (Point& q : t.path.points) q = {b.any_int(), b.any_int()};
            t.width_um = b.any_int();
            if (b.flip()) t.flow_e = b.any_finite();
        }
    }
    return p;
}

inline hi::Program any_hi_program(Bytes& b) {
    auto polyline = [&b] {
        Polyline pl;
        pl.points.resize(b.below(5));
        for (Point& q : pl.points) q = {b.any_int(), b.any_int()};
        return pl;
    };
    hi::Program p;
    p.layers.resize(b.below(4));
    for (hi::Layer& l : p.layers) {
        l.z_um = b.any_int();
        l.regions.resize(b.below(3));
        for (hi::Region& r : l.regions) {
            r.kind = static_cast<RegionKind>(b.u8() & 3);
            r.boundary.outer = polyline();
            r.boundary.holes.resize(b.below(3));
            for (Polyline& h : r.boundary.holes) h = polyline();
            r.fills.resize(b.below(4));
            for (hi::ExtrudePath& f : r.fills) {
                f.path = polyline();
                f.width_um = b.any_int();
            }
        }
    }
    return p;
}

// Writes records in either of their JSON forms (object or positional array), picked per
// record from the input, with the accepted spellings of `kind` and `flow_e` varied too.
class MixedWriter {
public:
    explicit MixedWriter(Bytes& b) : b_(b) {}

    std::string plan(const lo::Program& p) {
        out_.clear();
        open(b_.flip(), "layers");
        list(p.layers, [this](const lo::Layer& l) { layer(l); });
        close();
        space();
        return out_;
    }

    // The plan's layers array alone, for wrapping the plan in other text.
    std::string layers(const lo::Program& p) {
        out_.clear();
        list(p.layers, [this](const lo::Layer& l) { layer(l); });
        return out_;
    }

    std::string hi_plan(const hi::Program& p) {
        out_.clear();
        open(b_.flip(), "layers");
        list(p.layers, [this](const hi::Layer& l) {
            open(b_.flip(), "z_um");
            integer(l.z_um);
            next("regions");
            list(l.regions, [this](const hi::Region& r) { region(r); });
            close();
        });
        close();
        return out_;
    }

private:
    // A record is an object with keys or an array of values; `open` writes the first key.
    void open(bool positional, const char* first_key) {
        stack_.push_back(positional ? ']' : '}');
        out_ += positional ? '[' : '{';
        space();
        if (!positional) key(first_key);
    }
    void next(const char* k) {
        out_ += ',';
        space();
        if (stack_.back() == '}') key(k);
    }
    void close() {
        space();
        out_ += stack_.back();
        stack_.pop_back();
    }
    void key(const char* k) {
        out_ += '"';
        out_ += k;
        out_ += "\":";
        space();
    }
    void space() {
        static const char* const kSpaces[] = {"", " ", "\n", "\t", "\r\n  "};
        out_ += kSpaces[b_.u8() % 5];
    }
    template <class T, class F>
    void list(const std::vector<T>& v, F item) {
        out_ += '[';
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (k) out_ += ',';
            space();
            item(v[k]);
        }
        out_ += ']';
    }
    void integer(int64_t v) { out_ += std::to_string(v); }
    void point(Point q) {
        open(b_.flip(), "x");
        integer(q.x);
        next("y");
        integer(q.y);
        close();
    }
    void polyline(const Polyline& pl) {
        open(b_.flip(), "points");
        list(pl.points, [this](Point q) { point(q); });
        close();
    }
    void kind(SegmentKind k) {
        if (k.is_travel()) {
            out_ += b_.flip() ? "\"Travel\"" : "{\"Travel\":null}";
            return;
        }
        const std::string role = region_kind_name(k.role());
        out_ += b_.flip() ? "{\"Extrude\":\"" + role + "\"}" : "{\"Extrude\":{\"" + role + "\":null}}";
    }
    void number(double d) {
        // An integral flow may be written as an integer literal.
        if (std::fabs(d) < 1e9 && d == std::trunc(d) && !(d == 0 && std::signbit(d)) && b_.flip()) {
            integer(static_cast<int32_t>(d));
            return;
        }
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        out_ += buf;
    }
    void toolpath(const lo::Toolpath& t) {
        const bool positional = b_.flip();
        open(positional, "kind");
        kind(t.kind);
        next("path");
        polyline(t.path);
        next("width_um");
        integer(t.width_um);
        if (t.flow_e) {
            next("flow_e");
            number(*t.flow_e);
        } else if (b_.flip()) {
            next("flow_e");
            out_ += "null";
        } else if (!positional && b_.flip()) {
            next("unknown_member");
            out_ += "[1, {\"a\": null}]";
        }
        close();
    }
    void layer(const lo::Layer& l) {
        open(b_.flip(), "z_um");
        integer(l.z_um);
        next("toolpaths");
        list(l.toolpaths, [this](const lo::Toolpath& t) { toolpath(t); });
        close();
    }
    void region(const hi::Region& r) {
        open(b_.flip(), "kind");
        out_ += '"';
        out_ += region_kind_name(r.kind);
        out_ += '"';
        next("boundary");
        open(b_.flip(), "outer");
        polyline(r.boundary.outer);
        next("holes");
        list(r.boundary.holes, [this](const Polyline& h) { polyline(h); });
        close();
        next("fills");
        list(r.fills, [this](const hi::ExtrudePath& f) {
            open(b_.flip(), "path");
            polyline(f.path);
            next("width_um");
            integer(f.width_um);
            close();
        });
        close();
    }

    Bytes& b_;
    std::string out_;
    std::string stack_;
};

}  // namespace vesk::fuzz
