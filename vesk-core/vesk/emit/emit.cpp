#include "vesk/emit/emit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/json/number.hpp"

namespace vesk {
namespace {

using json::kDigitPairs;

inline char* put_pair(char* o, unsigned v) {
    o[0] = kDigitPairs[2 * v];
    o[1] = kDigitPairs[2 * v + 1];
    return o + 2;
}

// Writes ip "." and the three digits of fp < 1000 forward at o.
inline char* put_point3(char* o, uint64_t ip, unsigned fp) {
    o = json::write_u64(o, ip);
    o[0] = '.';
    o[1] = static_cast<char>('0' + fp / 100);
    return put_pair(o + 2, fp % 100);
}

// Writes ip "." and the five digits of fp < 100000 forward at o.
inline char* put_point5(char* o, uint64_t ip, unsigned fp) {
    o = json::write_u64(o, ip);
    o[0] = '.';
    o[1] = static_cast<char>('0' + fp / 10000);
    const unsigned rest = fp % 10000;
    o = put_pair(o + 2, rest / 100);
    return put_pair(o, rest % 100);
}

template <std::size_t N>
inline char* put_lit(char* o, const char (&s)[N]) {
    std::memcpy(o, s, N - 1);
    return o + (N - 1);
}

// A short fixed text (a feed-rate suffix) copied with a constant-size copy: the caller's
// room check covers the 32 bytes.
struct Snippet {
    char text[32] = {};
    std::size_t len = 0;
    void assign(std::string_view s) {
        len = std::min(s.size(), sizeof text);
        std::memcpy(text, s.data(), len);
    }
};

inline char* put_snip(char* o, const Snippet& s) {
    std::memcpy(o, s.text, sizeof s.text);
    return o + s.len;
}

inline char* put_sv(char* o, std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    return o + s.size();
}

// Every |v| below 2^52 prints exactly as v/1000: the double nearest v/1000 is then within
// 2^-11 of it, closer than half the last decimal place, so the correctly rounded
// three-decimal text of that double is v/1000 itself.
constexpr int64_t kExactMmLimit = int64_t{1} << 52;

// Longest text of append_mm: sign, 16 integer digits, point, 3 decimals.
constexpr std::size_t kMaxMm = 24;

inline char* put_mm(char* o, int64_t um) {
    if (um > -kExactMmLimit && um < kExactMmLimit) {
        uint64_t a;
        if (um < 0) {
            *o++ = '-';
            a = static_cast<uint64_t>(-um);
        } else {
            a = static_cast<uint64_t>(um);
        }
        return put_point3(o, a / 1000, static_cast<unsigned>(a % 1000));
    }
    const double v = static_cast<double>(um) / 1000.0;
    return std::to_chars(o, o + kMaxMm, v, std::chars_format::fixed, 3).ptr;
}

// Low half of a·100000 by Dekker's exact product: a·100000 = p + err exactly. 100000 has 17
// significant bits, so splitting only `a` suffices.
inline double product_error_1e5(double a, double p) {
    constexpr double split = 134217729.0;  // 2^27 + 1
    const double c = split * a;
    const double a_hi = c - (c - a);
    const double a_lo = a - a_hi;
    return (a_hi * 100000.0 - p) + a_lo * 100000.0;
}

// Correctly rounded (ties to even, like printf) five-decimal text of v. The fast path covers
// +0 <= v < 1e10, which is every E the emitter computes from plans of printable size; the
// rest goes through the standard library's correctly rounded formatting.
inline char* put_fixed5(char* o, char* limit, double v) {
    if (!std::signbit(v) && v < 1e10) {
        const double p = v * 100000.0;
        const double err = product_error_1e5(v, p);
        // p < 1e15: truncation is the floor and exact.
        uint64_t n = static_cast<uint64_t>(p);
        const double f = static_cast<double>(n);
        // Exact when the fraction is at least 1/4; below that, |err| <= 1/16 cannot reach
        // the half.
        const double s = ((p - f) - 0.5) + err;
        if (s > 0.0 || (s == 0.0 && (n & 1))) ++n;
        return put_point5(o, n / 100000, static_cast<unsigned>(n % 100000));
    }
    auto r = std::to_chars(o, limit, v, std::chars_format::fixed, 5);
    return r.ptr;
}

// Room for the longest five-decimal text (a double has at most 309 integer digits).
constexpr std::size_t kMaxFixed5 = 320;

// The output: one growing buffer written through a cursor; `need` guarantees room for the
// next line.
class Out {
public:
    explicit Out(std::size_t estimate) { s_.resize(std::max<std::size_t>(estimate, 256)); }
    char* need(std::size_t k) {
        if (s_.size() - n_ < k) s_.resize(std::max(s_.size() * 2, n_ + k));
        return s_.data() + n_;
    }
    void done(char* o) { n_ = static_cast<std::size_t>(o - s_.data()); }
    std::string take() {
        s_.resize(n_);
        return std::move(s_);
    }

private:
    std::string s_;
    std::size_t n_ = 0;
};

// One line never needs more: "G1 X" mm " Y" mm " E" fixed5 " F" feed "\n".
constexpr std::size_t kMaxLine = 512;

constexpr std::string_view kRoleLine[] = {
    ";TYPE:Perimeter\n",
    ";TYPE:Internal infill\n",
    ";TYPE:Solid infill\n",
    ";TYPE:Support material\n",
};

// Saturating z − p, then raised to at least 1.
int64_t layer_height_um(int64_t z, int64_t p) {
    const __int128 h = static_cast<__int128>(z) - p;
    if (h < 1) return 1;
    if (h > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(h);
}

inline double segment_mm(Point a, Point b) {
    const double dx = (static_cast<double>(b.x) - static_cast<double>(a.x)) / 1000.0;
    const double dy = (static_cast<double>(b.y) - static_cast<double>(a.y)) / 1000.0;
    return std::sqrt(dx * dx + dy * dy);
}

// " F<feed>" and the line feed; only the line feed when the feed is not positive.
std::string feed_suffix(int64_t feed) {
    std::string out;
    if (feed > 0) {
        out = " F";
        json::append_i64(out, feed);
    }
    out += '\n';
    return out;
}

class Emitter {
public:
    Emitter(const EmitSettings& s, std::size_t estimate) : out_(estimate) {
        const double d = s.filament_diameter_mm;
        area_mm2_ = 3.141592653589793 * (d * 0.5) * (d * 0.5);
        retract_ = s.retract_mm > 0.0;
        if (retract_) {
            char buf[kMaxFixed5 + 8];
            char* o = put_fixed5(buf, buf + sizeof buf, s.retract_mm);
            retract_text_.assign(buf, o);
        }
        travel_feed_.assign(feed_suffix(s.travel_feed));
        print_feed_.assign(feed_suffix(s.print_feed));
    }

    void header() {
        char* o = out_.need(128);
        o = put_lit(o,
                    "; generated by vesk\n"
                    "G21 ; units = mm\n"
                    "G90 ; absolute XYZ\n"
                    "M83 ; relative E\n");
        out_.done(o);
    }

    void layer(const lo::Layer& l) {
        const int64_t h = layer_height_um(l.z_um, prev_z_);
        prev_z_ = l.z_um;
        height_mm_ = static_cast<double>(h) / 1000.0;
        char* o = out_.need(64 + 3 * kMaxMm);
        o = put_lit(o, ";LAYER_CHANGE\n;Z:");
        o = put_mm(o, l.z_um);
        o = put_lit(o, "\n;HEIGHT:");
        o = put_mm(o, h);
        o = put_lit(o, "\nG0 Z");
        o = put_mm(o, l.z_um);
        *o++ = '\n';
        out_.done(o);
        for (const lo::Toolpath& tp : l.toolpaths) {
            if (tp.path.points.empty()) continue;
            if (tp.kind.is_travel())
                travel(tp.path.points.back());
            else
                extrude(tp);
        }
    }

    std::string take() { return out_.take(); }

private:
    void travel(Point t) {
        if (have_pos_ && pos_ == t) return;
        char* o = out_.need(kMaxLine);
        if (retract_ && have_pos_ && !retracted_) {
            o = put_lit(o, "G1 E-");
            o = put_sv(o, retract_text_);
            *o++ = '\n';
            retracted_ = true;
        }
        o = put_lit(o, "G0 X");
        o = put_mm(o, t.x);
        o = put_lit(o, " Y");
        o = put_mm(o, t.y);
        o = put_snip(o, travel_feed_);
        out_.done(o);
        pos_ = t;
        have_pos_ = true;
    }

    void extrude(const lo::Toolpath& tp) {
        const RegionKind role = tp.kind.role();
        const auto& pts = tp.path.points;
        {
            char* o = out_.need(64 + kMaxMm);
            if (!role_ || *role_ != role) {
                o = put_sv(o, kRoleLine[static_cast<uint8_t>(role) & 3]);
                role_ = role;
            }
            if (!width_ || *width_ != tp.width_um) {
                o = put_lit(o, ";WIDTH:");
                o = put_mm(o, tp.width_um);
                *o++ = '\n';
                width_ = tp.width_um;
            }
            out_.done(o);
        }
        travel(pts.front());
        if (retracted_) {
            char* o = out_.need(16 + kMaxFixed5);
            o = put_lit(o, "G1 E");
            o = put_sv(o, retract_text_);
            *o++ = '\n';
            out_.done(o);
            retracted_ = false;
        }
        if (pts.size() < 2) return;

        // A non-finite commanded flow cannot be written as E a parser reads back; the plan's
        // JSON drops it too, so the bead is synthesized from its width instead.
        const bool commanded = tp.flow_e && std::isfinite(*tp.flow_e);
        // Segment lengths first (and the E of every segment below): the square roots and
        // divisions of one toolpath then overlap instead of queueing behind the text of the
        // line before.
        es_.resize(pts.size());
        double total_mm = 0.0;
        for (std::size_t k = 1; k < pts.size(); ++k) {
            es_[k] = segment_mm(pts[k - 1], pts[k]);
            total_mm += es_[k];
        }
        const double flow = commanded ? *tp.flow_e : 0.0;
        const bool spread = commanded && total_mm > 0.0;
        // E per millimetre of a synthesized bead: (w · h) / S, applied as (d · (w · h)) / S.
        const double bead_mm2 = (static_cast<double>(tp.width_um) / 1000.0) * height_mm_;
        const bool synth = area_mm2_ > 0.0;
        for (std::size_t k = 1; k < pts.size(); ++k) {
            const double d = es_[k];
            double e = 0.0;
            if (d > 0.0) {
                if (spread)
                    e = d / total_mm * flow;
                else if (synth)
                    e = d * bead_mm2 / area_mm2_;
                // The smallest E five decimals show, so that every segment with length
                // still extrudes when read back (negative flows are raised to it too).
                if (e < 1e-5) e = 1e-5;
            }
            es_[k] = e;
        }
        for (std::size_t k = 1; k < pts.size(); ++k) {
            const Point q = pts[k];
            char* o = out_.need(kMaxLine);
            o = put_lit(o, "G1 X");
            o = put_mm(o, q.x);
            o = put_lit(o, " Y");
            o = put_mm(o, q.y);
            o = put_lit(o, " E");
            o = put_fixed5(o, o + kMaxFixed5, es_[k]);
            o = put_snip(o, print_feed_);
            out_.done(o);
        }
        pos_ = pts.back();
        have_pos_ = true;
    }

    Out out_;
    double area_mm2_ = 0.0;
    bool retract_ = false;
    std::string retract_text_;
    Snippet travel_feed_, print_feed_;

    int64_t prev_z_ = 0;
    double height_mm_ = 0.0;
    bool have_pos_ = false;
    Point pos_;
    bool retracted_ = false;
    std::optional<RegionKind> role_;
    std::optional<int64_t> width_;
    std::vector<double> es_;  // scratch: E per segment of the current toolpath
};

std::size_t estimate_size(const lo::Program& p) {
    std::size_t n = 80;
    for (const lo::Layer& l : p.layers) {
        n += 64;
        for (const lo::Toolpath& tp : l.toolpaths)
            n += tp.kind.is_travel() ? 48 : 64 + 40 * tp.path.points.size();
    }
    return n;
}

}  // namespace

std::string emit_gcode(const lo::Program& program, const EmitSettings& settings) {
    Emitter em(settings, estimate_size(program));
    em.header();
    for (const lo::Layer& l : program.layers) em.layer(l);
    return em.take();
}

namespace emit_detail {

void append_mm(std::string& out, int64_t um) {
    char buf[kMaxMm];
    out.append(buf, put_mm(buf, um));
}

void append_fixed5(std::string& out, double v) {
    char buf[kMaxFixed5];
    out.append(buf, put_fixed5(buf, buf + sizeof buf, v));
}

}  // namespace emit_detail
}  // namespace vesk
