#include "vesk/emit/emit.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/denote/denote.hpp"
#include "vesk/frontend/gcode.hpp"
#include "vesk/ir/hi_json.hpp"
#include "vesk/passes/lower.hpp"
#include "../../bench/corpus.hpp"

namespace vesk {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string std_fixed(double v, int decimals) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

std::string mm(int64_t um) {
    std::string s;
    emit_detail::append_mm(s, um);
    return s;
}

std::string fixed5(double v) {
    std::string s;
    emit_detail::append_fixed5(s, v);
    return s;
}

// Exact decimal text of um/1000 from integer arithmetic.
std::string exact_mm(int64_t um) {
    const bool neg = um < 0;
    const uint64_t a = neg ? 0 - static_cast<uint64_t>(um) : static_cast<uint64_t>(um);
    std::ostringstream s;
    s << (neg ? "-" : "") << a / 1000 << '.' << std::setw(3) << std::setfill('0') << a % 1000;
    return s.str();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t k = 0; k < text.size(); ++k)
        if (text[k] == '\n') {
            out.push_back(text.substr(start, k - start));
            start = k + 1;
        }
    EXPECT_EQ(start, text.size()) << "text must end with a line feed";
    return out;
}

lo::Toolpath extrude(std::vector<Point> pts, int64_t width = 400, RegionKind role = RegionKind::Perimeter,
                     std::optional<double> flow = {}) {
    return lo::Toolpath{SegmentKind::extrude(role), Polyline{std::move(pts)}, width, flow};
}

lo::Toolpath travel(std::vector<Point> pts) { return lo::Toolpath{SegmentKind::travel(), Polyline{std::move(pts)}, 0, {}}; }

// ---- number formats ---------------------------------------------------------------------

TEST(EmitFormat, MillimetresAreExactAndCorrectlyRounded) {
    std::vector<int64_t> values = {0,      1,      -1,     5,       -5,       999,     1000,          12345,
                                   -12345, 100000, 200000, 9999999, -1000000, kMax,    kMin,          kMin + 1,
                                   (int64_t{1} << 52) - 1, -(int64_t{1} << 52) + 1,    int64_t{1} << 52,
                                   -(int64_t{1} << 52),    (int64_t{1} << 53) + 1,     9000000000000000000};
    std::mt19937_64 rng(7);
    for (int k = 0; k < 20000; ++k) {
        const int bits = static_cast<int>(rng() % 64);
        int64_t v = static_cast<int64_t>(rng() >> (64 - bits - (bits < 63 ? 1 : 0)));
        if (rng() & 1) v = -v;
        values.push_back(v);
    }
    for (int64_t v : values) {
        const std::string got = mm(v);
        ASSERT_EQ(got, std_fixed(static_cast<double>(v) / 1000.0, 3)) << v;
        if (v > -(int64_t{1} << 52) && v < (int64_t{1} << 52)) {
            ASSERT_EQ(got, exact_mm(v)) << v;
        }
    }
    EXPECT_EQ(mm(12345), "12.345");
    EXPECT_EQ(mm(-5), "-0.005");
    EXPECT_EQ(mm(0), "0.000");
}

TEST(EmitFormat, FiveDecimalsMatchTheStandardCorrectlyRoundedForm) {
    std::vector<double> values = {0.0, 1e-5, 0.33260135, 1.0, 0.015625, 0.046875, 0.000005, 0.000015,
                                  1e10, 9999999999.999995, 1e10 - 1e-6, 123456.789015625, -1e-5, -0.0,
                                  1e300, -1e300, std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max()};
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < 200000; ++k) {
        double v;
        switch (k % 4) {
            case 0:  // uniform over a random decade
                v = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 16) - 6);
                break;
            case 1: {  // ties: odd multiples of 2^-m near 5-decimal halves
                const double m = std::ldexp(1.0, -static_cast<int>(rng() % 12));
                v = static_cast<double>(rng() % 2000000) * 0.00001 + 0.000005;
                v = std::round(v / m) * m;
                break;
            }
            case 2: {  // neighbours of decimal halves
                const double base = static_cast<double>(rng() % 100000000) * 0.00001 + 0.000005;
                v = std::nextafter(base, (rng() & 1) ? 0.0 : 1e20);
                break;
            }
            default: {  // arbitrary bit patterns of non-negative finite doubles
                uint64_t bits = rng() >> 1;
                std::memcpy(&v, &bits, sizeof v);
                if (!std::isfinite(v)) v = 1.5;
            }
        }
        values.push_back(v);
    }
    for (double v : values) ASSERT_EQ(fixed5(v), std_fixed(v, 5)) << std::hexfloat << v;
    EXPECT_EQ(fixed5(0.015625), "0.01562");  // a tie goes to the even digit
    EXPECT_EQ(fixed5(0.046875), "0.04688");
}

// ---- settings and unusual values ---------------------------------------------------------

TEST(Emit, SettingsTable) {
    lo::Program p;
    p.layers.push_back(
        lo::Layer{200, {extrude({{0, 0}, {10000, 0}}), travel({{10000, 0}, {0, 5000}}), extrude({{0, 5000}, {1000, 5000}})}});
    struct Case {
        const char* name;
        EmitSettings s;
        std::vector<std::string> body;
    };
    const std::vector<Case> cases = {
        {"defaults",
         {},
         {"G0 X0.000 Y0.000 F9000", "G1 X10.000 Y0.000 E0.33260 F1800", "G1 E-0.80000", "G0 X0.000 Y5.000 F9000",
          "G1 E0.80000", "G1 X1.000 Y5.000 E0.03326 F1800"}},
        {"no retraction, no feeds",
         {1.75, 0.0, 0, -1},
         {"G0 X0.000 Y0.000", "G1 X10.000 Y0.000 E0.33260", "G0 X0.000 Y5.000", "G1 X1.000 Y5.000 E0.03326"}},
        {"no filament area: E at its floor",
         {0.0, 1.25, 3000, 600},
         {"G0 X0.000 Y0.000 F3000", "G1 X10.000 Y0.000 E0.00001 F600", "G1 E-1.25000", "G0 X0.000 Y5.000 F3000",
          "G1 E1.25000", "G1 X1.000 Y5.000 E0.00001 F600"}},
        {"NaN diameter and retraction",
         {std::nan(""), std::nan(""), 1, 1},
         {"G0 X0.000 Y0.000 F1", "G1 X10.000 Y0.000 E0.00001 F1", "G0 X0.000 Y5.000 F1",
          "G1 X1.000 Y5.000 E0.00001 F1"}},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> got = lines(emit_gcode(p, c.s));
        ASSERT_GE(got.size(), 10u) << c.name;
        EXPECT_EQ(std::vector<std::string>(got.begin() + 10, got.end()), c.body) << c.name;
    }
}

TEST(Emit, NonFiniteFlowIsSynthesized) {
    // The plan's JSON would carry no flow here; writing "Enan" or "Einf" would turn the
    // bead into a travel for any reader.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        lo::Program p;
        p.layers.push_back(lo::Layer{200, {extrude({{0, 0}, {10000, 0}}, 400, RegionKind::Infill, bad)}});
        const auto got = lines(emit_gcode(p));
        EXPECT_EQ(got.back(), "G1 X10.000 Y0.000 E0.33260 F1800") << bad;
    }
}

TEST(Emit, ExtremeValuesStayFinite) {
    lo::Program p;
    p.layers.push_back(lo::Layer{kMin, {extrude({{kMin, kMax}, {kMax, kMin}}, kMax, RegionKind::Skin)}});
    p.layers.push_back(lo::Layer{kMax, {extrude({{kMax, kMin}, {kMin, kMax}}, kMin, RegionKind::Support, 1e308)}});
    const auto got = lines(emit_gcode(p));
    // Heights saturate instead of overflowing: kMin - 0 is below 1, kMax - kMin saturates.
    EXPECT_EQ(got[6], ";HEIGHT:0.001");
    EXPECT_EQ(got[14], ";HEIGHT:" + std_fixed(static_cast<double>(kMax) / 1000.0, 3));
    for (const std::string& l : got)
        if (l[0] == 'G') {
            EXPECT_EQ(l.find("nan"), std::string::npos) << l;
            EXPECT_EQ(l.find("inf"), std::string::npos) << l;
        }
    EXPECT_EQ(got[9], ";WIDTH:" + std_fixed(static_cast<double>(kMax) / 1000.0, 3));
}

// ---- round trip through the parser -------------------------------------------------------

// The extruding toolpaths the parser reads back from the emitted text of a plan of the
// preserving class (every layer deposits; every extruding toolpath is empty or has two or
// more points, no two consecutive equal, a positive width; magnitudes below 2^51): the plan's
// own toolpaths, except that one starting where the previous one of its layer ended, with
// no travel moving in between and the same width and read-back role, is appended to it.
struct Predicted {
    std::vector<std::vector<lo::Toolpath>> layers;
    std::size_t joins = 0;
};

Predicted predict_reread(const lo::Program& p) {
    Predicted out;
    std::optional<Point> pos;
    std::optional<RegionKind> role_written;
    std::optional<int64_t> width_written;
    for (const lo::Layer& l : p.layers) {
        auto& got = out.layers.emplace_back();
        std::optional<RegionKind> layer_role;  // cleared by the layer marker
        bool open = false;                     // the last read-back toolpath may grow
        for (const lo::Toolpath& tp : l.toolpaths) {
            const auto& pts = tp.path.points;
            if (pts.empty()) continue;
            auto move_to = [&](Point t) {
                if (pos && *pos == t) return;
                pos = t;
                open = false;  // a travel segment closes the open toolpath
            };
            if (tp.kind.is_travel()) {
                move_to(pts.back());
                continue;
            }
            if (role_written != tp.kind.role()) role_written = layer_role = tp.kind.role();
            if (width_written != tp.width_um) {
                width_written = tp.width_um;
                open = false;
            }
            move_to(pts.front());
            const RegionKind role = layer_role.value_or(RegionKind::Perimeter);
            if (open && got.back().kind.role() == role) {
                got.back().path.points.insert(got.back().path.points.end(), pts.begin() + 1, pts.end());
                ++out.joins;
            } else {
                got.push_back(lo::Toolpath{SegmentKind::extrude(role), tp.path, tp.width_um, {}});
            }
            open = true;
            pos = pts.back();
        }
    }
    return out;
}

std::vector<std::vector<lo::Toolpath>> extruding_geometry(const lo::Program& p) {
    std::vector<std::vector<lo::Toolpath>> out;
    for (const lo::Layer& l : p.layers) {
        auto& got = out.emplace_back();
        for (const lo::Toolpath& tp : l.toolpaths)
            if (tp.kind.is_extrude()) got.push_back(lo::Toolpath{tp.kind, tp.path, tp.width_um, {}});
    }
    return out;
}

std::vector<int64_t> heights(const lo::Program& p) {
    std::vector<int64_t> z;
    for (const auto& l : p.layers) z.push_back(l.z_um);
    return z;
}

// Random plans of the preserving class, built to hit joins often: points on a coarse grid,
// few widths and roles, travels that sometimes stay put. `huge` mixes in magnitudes near the
// limit of the class (too large to rasterise).
lo::Program random_plan(std::mt19937_64& rng, bool huge) {
    auto pick = [&](uint64_t n) { return rng() % n; };
    // Mostly a coarse grid; now and then a magnitude near the limit of the class.
    auto coord = [&]() -> int64_t {
        if (huge && pick(20) == 0) {
            const int64_t big = (int64_t{1} << 51) - 1000 - static_cast<int64_t>(pick(3));
            return pick(2) ? big : -big;
        }
        return static_cast<int64_t>(pick(5)) * 500 - 1000 + (pick(6) == 0 ? static_cast<int64_t>(pick(7)) : 0);
    };
    const int64_t widths[] = {1, 400, 400, 450, 1000, huge ? (int64_t{1} << 51) - 1 : 400};
    lo::Program p;
    const std::size_t n_layers = 1 + pick(4);
    for (std::size_t li = 0; li < n_layers; ++li) {
        lo::Layer l;
        l.z_um = static_cast<int64_t>(pick(5)) * 200 - 200;
        Point last{0, 0};
        const std::size_t n_tp = pick(7);
        for (std::size_t k = 0; k < n_tp; ++k) {
            const uint64_t what = pick(10);
            if (what < 3) {  // travel, possibly back to where the nozzle is
                std::vector<Point> pts;
                const std::size_t n = pick(4);
                for (std::size_t j = 0; j < n; ++j) pts.push_back({coord(), coord()});
                if (!pts.empty() && pick(3) == 0) pts.back() = last;
                if (!pts.empty()) last = pts.back();
                l.toolpaths.push_back(travel(std::move(pts)));
                continue;
            }
            std::vector<Point> pts;
            if (what != 3) {
                pts.push_back(pick(2) ? last : Point{coord(), coord()});
                const std::size_t n = 1 + pick(4);
                while (pts.size() < n + 1) {
                    Point q{coord(), coord()};
                    if (q != pts.back()) pts.push_back(q);
                }
                last = pts.back();
            }
            std::optional<double> flow;
            const uint64_t f = pick(6);
            if (f == 1) flow = 0.5;
            if (f == 2) flow = -2.0;
            if (f == 3) flow = 1e-9;
            if (f == 4) flow = 1e20;
            l.toolpaths.push_back(extrude(std::move(pts), widths[pick(6)], static_cast<RegionKind>(pick(4)), flow));
        }
        // Every layer deposits.
        l.toolpaths.push_back(extrude({last, {last.x + 700, last.y - 300}}, widths[pick(6)], static_cast<RegionKind>(pick(4))));
        p.layers.push_back(std::move(l));
    }
    return p;
}

TEST(EmitRoundTrip, PreservingClassKeepsOccupancyAndJoinsDecideDeposit) {
    std::mt19937_64 rng(2024);
    std::size_t with_joins = 0;
    for (int round = 0; round < 1500; ++round) {
        const lo::Program p = random_plan(rng, false);
        const lo::Program back = parse_gcode(emit_gcode(p)).program;
        ASSERT_EQ(heights(back), heights(p)) << round;
        const Predicted want = predict_reread(p);
        ASSERT_EQ(extruding_geometry(back), want.layers) << round;
        for (int64_t r : {50, 200, 1000}) {
            ASSERT_EQ(denote(back, r), denote(p, r)) << round << " r=" << r;
            ASSERT_EQ(denote_deposit(back, r) == denote_deposit(p, r), want.joins == 0) << round << " r=" << r;
        }
        with_joins += want.joins != 0;
    }
    // The generator must exercise both sides of the deposit rule.
    EXPECT_GT(with_joins, 100u);
    EXPECT_LT(with_joins, 1400u);
}

// Magnitudes up to the class limit come back exactly (the segments, hence the cells, are the
// same; rasterising them would take too long).
TEST(EmitRoundTrip, MagnitudesBelowTwoToThe51ComeBackExactly) {
    std::mt19937_64 rng(51);
    for (int round = 0; round < 1500; ++round) {
        const lo::Program p = random_plan(rng, true);
        const lo::Program back = parse_gcode(emit_gcode(p)).program;
        ASSERT_EQ(heights(back), heights(p)) << round;
        ASSERT_EQ(extruding_geometry(back), predict_reread(p).layers) << round;
    }
    lo::Program edge;
    for (int64_t v : {(int64_t{1} << 51) - 1, -(int64_t{1} << 51) + 1})
        edge.layers.push_back(lo::Layer{v, {extrude({{v, -v}, {-v, v}, {v, v}}, v > 0 ? v : -v)}});
    const lo::Program back = parse_gcode(emit_gcode(edge)).program;
    EXPECT_EQ(heights(back), heights(edge));
    EXPECT_EQ(extruding_geometry(back), predict_reread(edge).layers);
}

// Outside the class: what the text cannot carry.
TEST(EmitRoundTrip, LossesOutsideTheClass) {
    const Polyline seg{{{0, 0}, {1000, 0}}};
    auto reread = [](const lo::Program& p) { return parse_gcode(emit_gcode(p)).program; };
    {  // A layer without a depositing move disappears: travel-only, empty, a dot.
        for (const auto& odd : std::vector<std::vector<lo::Toolpath>>{
                 {}, {travel({{0, 0}, {5000, 0}})}, {extrude({{3000, 3000}})}, {extrude({{7, 7}, {7, 7}})}}) {
            lo::Program p;
            p.layers.push_back(lo::Layer{200, {extrude(seg.points)}});
            p.layers.push_back(lo::Layer{400, odd});
            p.layers.push_back(lo::Layer{600, {extrude(seg.points)}});
            EXPECT_EQ(heights(reread(p)), (std::vector<int64_t>{200, 600}));
        }
    }
    {  // A dot beside a segment in the same layer is lost.
        lo::Program p;
        p.layers.push_back(lo::Layer{200, {extrude(seg.points), extrude({{9000, 9000}})}});
        EXPECT_NE(denote(reread(p), 200), denote(p, 200));
    }
    {  // A width of zero or less is not carried: the reader keeps the width in effect.
        lo::Program p;
        p.layers.push_back(lo::Layer{200, {extrude(seg.points, 800), extrude({{0, 5000}, {1000, 5000}}, 0)}});
        const lo::Program back = reread(p);
        ASSERT_EQ(back.layers.size(), 1u);
        EXPECT_EQ(back.layers[0].toolpaths.back().width_um, 800);
        EXPECT_NE(denote(back, 200), denote(p, 200));
    }
}

// Real slicer files from the shared corpus (skipped where it is absent).
TEST(EmitRoundTrip, CorpusPlans) {
    namespace fs = std::filesystem;
    const fs::path dir = vesk::bench::corpus_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << dir;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".gcode") continue;
        std::ifstream f(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const lo::Program p = parse_gcode(text).program;
        const lo::Program back = parse_gcode(emit_gcode(p)).program;
        const Predicted want = predict_reread(p);
        EXPECT_EQ(heights(back), heights(p)) << entry.path();
        EXPECT_EQ(extruding_geometry(back), want.layers) << entry.path();
        // The deposit's cells are the occupancy's: one comparison checks both.
        EXPECT_EQ(denote_deposit(back, 200) == denote_deposit(p, 200), want.joins == 0) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
}

TEST(EmitRoundTrip, LoweredDemoSquare) {
    const lo::Program p = lower(demo_square(20.0, 0.2));
    const lo::Program back = parse_gcode(emit_gcode(p)).program;
    EXPECT_EQ(extruding_geometry(back), extruding_geometry(p));
    EXPECT_EQ(denote_deposit(back, 200), denote_deposit(p, 200));
}

}  // namespace
}  // namespace vesk
