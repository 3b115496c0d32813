#include "vesk/analysis/kinematics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk {

MachineProfile default_profile() { return MachineProfile{}; }

namespace {

using json::Reader;

constexpr std::array<std::string_view, 8> kProfileKeys = {
    "max_print_speed_mm_s", "max_travel_speed_mm_s", "acceleration_mm_s2", "junction_deviation_mm",
    "min_layer_time_s",     "bed_min_um",            "bed_max_um",         "max_z_um"};

constexpr std::string_view kPairName = "a pair [x, y] of integers";

// An [x, y] pair of integer literals.
bool read_pair(Reader& r, Point& out) {
    if (!r.begin_array(kPairName)) return false;
    std::size_t n = 0;
    while (r.next_element()) {
        if (n < 2) {
            if (!r.read_i64(n == 0 ? out.x : out.y)) return false;
        } else if (!r.skip_value()) {
            return false;
        }
        ++n;
    }
    if (r.failed()) return false;
    if (n != 2) {
        r.fail_invalid_length(n, kPairName);
        return false;
    }
    return true;
}

bool read_field(Reader& r, std::size_t k, MachineProfile& out) {
    switch (k) {
        case 0: return r.read_f64(out.max_print_speed_mm_s);
        case 1: return r.read_f64(out.max_travel_speed_mm_s);
        case 2: return r.read_f64(out.acceleration_mm_s2);
        case 3: return r.read_f64(out.junction_deviation_mm);
        case 4: return r.read_f64(out.min_layer_time_s);
        case 5: return read_pair(r, out.bed_min_um);
        case 6: return read_pair(r, out.bed_max_um);
        default: return r.read_i64(out.max_z_um);
    }
}

}  // namespace

bool read_machine_profile(Reader& r, MachineProfile& out) {
    if (!r.begin_object("struct MachineProfile")) return false;
    std::array<bool, kProfileKeys.size()> seen{};
    std::string_view key;
    while (r.next_key(key)) {
        std::size_t k = 0;
        while (k < kProfileKeys.size() && kProfileKeys[k] != key) ++k;
        if (k == kProfileKeys.size()) {
            if (!r.skip_value()) return false;
            continue;
        }
        if (seen[k]) {
            r.fail_duplicate_field(key);
            return false;
        }
        seen[k] = true;
        if (!read_field(r, k, out)) return false;
    }
    if (r.failed()) return false;
    for (std::size_t k = 0; k < kProfileKeys.size(); ++k)
        if (!seen[k]) {
            r.fail_missing_field(kProfileKeys[k]);
            return false;
        }
    return true;
}

Result<MachineProfile> machine_profile_from_json(std::string_view text) {
    Reader r(text);
    MachineProfile p;
    if (read_machine_profile(r, p) && r.finish()) return p;
    return r.take_error();
}

void write_machine_profile(json::Writer& w, const MachineProfile& p) {
    auto pair = [&](std::string_view key, Point v) {
        w.key(key);
        w.begin_array();
        w.i64(v.x);
        w.i64(v.y);
        w.end_array();
    };
    w.begin_object();
    w.key(kProfileKeys[0]);
    w.f64(p.max_print_speed_mm_s);
    w.key(kProfileKeys[1]);
    w.f64(p.max_travel_speed_mm_s);
    w.key(kProfileKeys[2]);
    w.f64(p.acceleration_mm_s2);
    w.key(kProfileKeys[3]);
    w.f64(p.junction_deviation_mm);
    w.key(kProfileKeys[4]);
    w.f64(p.min_layer_time_s);
    pair(kProfileKeys[5], p.bed_min_um);
    pair(kProfileKeys[6], p.bed_max_um);
    w.key(kProfileKeys[7]);
    w.i64(p.max_z_um);
    w.end_object();
}

std::string machine_profile_to_json(const MachineProfile& p) {
    json::Writer w;
    write_machine_profile(w, p);
    return w.take();
}

Result<MachineProfile> resolve_profile(std::optional<std::string_view> profile_json) {
    if (!profile_json) return default_profile();
    auto p = machine_profile_from_json(*profile_json);
    if (p) return std::move(p).value();
    std::string m(kProfilePrefix);
    m += p.error().message;
    return Error{std::move(m)};
}

namespace {

// IEEE square root (correctly rounded, like std::sqrt) without the errno branch that
// std::sqrt carries for negative arguments; a negative argument gives NaN either way.
inline double root(double x) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
    return std::sqrt(x);
#endif
}

// (b - a) / 1000 in mm: the integer difference, exact wherever it fits in 64 bits and
// correctly rounded from the wide difference where it does not.
inline double delta_mm(int64_t a, int64_t b) {
    int64_t d;
    if (!__builtin_sub_overflow(b, a, &d)) [[likely]]
        return static_cast<double>(d) / 1000.0;
    return static_cast<double>(static_cast<__int128>(b) - static_cast<__int128>(a)) / 1000.0;
}

// The smaller of v and x, keeping v when x is not a number.
inline double limit(double v, double x) { return x < v ? x : v; }
// limit(v, sqrt(x)) for v >= 0. Where x clears v * v with a margin, the exact root exceeds v,
// so its rounding is at least v and v stands: the root, which is what the passes wait on,
// is only taken where it can bind. (The margin covers both roundings; z must be normal.)
inline double reach(double v, double x) {
    const double z = v * v * (1.0 + 0x1p-50);
    if (x >= z && (z >= 0x1p-1000 || v == 0.0)) return v;
    return limit(v, root(x));
}
// max(x, 0), giving 0 for a value that is not a number.
inline double at_least_zero(double x) { return x > 0.0 ? x : 0.0; }

// Time of one segment of length L > 0 between entry speed vs and exit speed ve.
inline double segment_time(double L, double vs, double ve, double vmax, double a, double two_a) {
    double vc = vmax;
    if (vs > vc) vc = vs;
    if (ve > vc) vc = ve;
    const double da = (vc * vc - vs * vs) / two_a;
    const double dd = (vc * vc - ve * ve) / two_a;
    if (L >= da + dd) {
        const double cruise = vc > 1e-9 ? vc : 1e-9;
        return (vc - vs) / a + (L - da - dd) / cruise + (vc - ve) / a;
    }
    const double vp = root(at_least_zero(0.5 * (ve * ve + (L * two_a + vs * vs))));
    return at_least_zero(vp - ve) / a + at_least_zero(vp - vs) / a;
}

}  // namespace

void PlannerScratch::fit(const lo::Program& p) {
    std::size_t most = 0;
    for (const auto& layer : p.layers)
        for (const auto& tp : layer.toolpaths) most = std::max(most, tp.path.points.size());
    if (most < 2) return;
    if (length_mm.size() < most - 1) length_mm.resize(most - 1);
    if (speed_mm_s.size() < most) speed_mm_s.resize(most);
}

double toolpath_time_s(const lo::Toolpath& tp, const MachineProfile& m, PlannerScratch& scratch) {
    const double vmax = tp.kind.is_travel() ? m.max_travel_speed_mm_s : m.max_print_speed_mm_s;
    const auto& pts = tp.path.points;
    if (vmax <= 0.0 || pts.size() < 2) return 0.0;
    const std::size_t n = pts.size() - 1;
    const double a = m.acceleration_mm_s2;

    if (a <= 0.0) {
        // Constant speed: corners and passes play no part.
        const double v = vmax > 1e-9 ? vmax : 1e-9;
        double t = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            const double dx = delta_mm(pts[k].x, pts[k + 1].x);
            const double dy = delta_mm(pts[k].y, pts[k + 1].y);
            const double L = root(dx * dx + dy * dy);
            if (L > 0.0) t += L / v;
        }
        return t;
    }

    const double two_a = a * 2;
    const double jd = m.junction_deviation_mm < 0.0 ? 0.0 : m.junction_deviation_mm;
    auto& len = scratch.length_mm;
    auto& v = scratch.speed_mm_s;
    if (len.size() < n) len.resize(n);
    if (v.size() < n + 1) v.resize(n + 1);

    // Segment lengths and vertex limits in one sweep; |w| of one vertex is L of its
    // outgoing segment, so each segment's square root is taken once.
    double ux = delta_mm(pts[0].x, pts[1].x), uy = delta_mm(pts[0].y, pts[1].y);
    double u2 = ux * ux + uy * uy;
    len[0] = root(u2);
    v[0] = 0.0;
    for (std::size_t k = 1; k < n; ++k) {
        const double wx = delta_mm(pts[k].x, pts[k + 1].x), wy = delta_mm(pts[k].y, pts[k + 1].y);
        const double w2 = wx * wx + wy * wy;
        const double lw = root(w2);
        len[k] = lw;
        double vk;
        if (u2 == 0.0 || w2 == 0.0) {
            vk = 0.0;
        } else {
            double c = (ux * wx + uy * wy) / (lw * len[k - 1]);
            if (c < -1.0) c = -1.0;
            if (c > 1.0) c = 1.0;
            const double s = root(at_least_zero((c + 1.0) * 0.5));
            if (s >= 0.999999999) {
                vk = vmax;
            } else {
                const double vj = root(jd * s / (1.0 - s) * a);
                vk = vj < vmax ? vj : vmax;
            }
        }
        v[k] = vk;
        ux = wx;
        uy = wy;
        u2 = w2;
    }
    v[n] = 0.0;

    // Backward pass: every vertex reachable by decelerating into the next.
    for (std::size_t k = n; k-- > 0;) v[k] = reach(v[k], len[k] * two_a + v[k + 1] * v[k + 1]);

    // Forward pass; segment k-1 is final once vertex k is, so its time is taken right away.
    double t = 0.0;
    for (std::size_t k = 1; k <= n; ++k) {
        const double prev = v[k - 1];
        const double L = len[k - 1];
        const double vk = reach(v[k], L * two_a + prev * prev);
        v[k] = vk;
        if (L > 0.0) t += segment_time(L, prev, vk, vmax, a, two_a);
    }
    return t;
}

PrintTimeReport print_time(const lo::Program& p, const MachineProfile& m) {
    PlannerScratch scratch;
    scratch.fit(p);
    return fold_print_time<true>(
        p, [&](std::size_t l, std::size_t k) { return toolpath_time_s(p.layers[l].toolpaths[k], m, scratch); });
}

double print_time_total_s(const lo::Program& p, const MachineProfile& m) {
    PlannerScratch scratch;
    scratch.fit(p);
    return fold_print_time<false>(
               p, [&](std::size_t l, std::size_t k) { return toolpath_time_s(p.layers[l].toolpaths[k], m, scratch); })
        .total_s;
}

void write_print_time_report(json::Writer& w, const PrintTimeReport& r) {
    w.begin_object();
    w.key("total_s");
    w.f64(r.total_s);
    w.key("per_layer_s");
    w.begin_array();
    for (const auto& [z, t] : r.per_layer_s) {
        w.begin_array();
        w.i64(z);
        w.f64(t);
        w.end_array();
    }
    w.end_array();
    w.key("min_layer_s");
    w.f64(r.min_layer_s);
    w.key("print_move_s");
    w.f64(r.print_move_s);
    w.key("travel_move_s");
    w.f64(r.travel_move_s);
    w.end_object();
}

std::string print_time_report_to_json(const PrintTimeReport& r) {
    json::Writer w;
    write_print_time_report(w, r);
    return w.take();
}

}  // namespace vesk
