// Low-level move plan: layers of toolpaths whose points are integer micrometres.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk {

struct Point {
    int64_t x = 0;
    int64_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Polyline {
    std::vector<Point> points;
    friend bool operator==(const Polyline&, const Polyline&) = default;
};

// Role of deposited material; shared with the high-level program.
enum class RegionKind : uint8_t { Perimeter = 0, Infill = 1, Skin = 2, Support = 3 };

inline constexpr const char* region_kind_name(RegionKind k) {
    constexpr const char* names[] = {"Perimeter", "Infill", "Skin", "Support"};
    return names[static_cast<uint8_t>(k) & 3];
}

// One byte: 0..3 = Extrude with the role of the same number, 4 = Travel.
class SegmentKind {
public:
    constexpr SegmentKind() = default;
    static constexpr SegmentKind extrude(RegionKind r) { return SegmentKind(static_cast<uint8_t>(r)); }
    static constexpr SegmentKind travel() { return SegmentKind(4); }
    constexpr bool is_travel() const { return code_ == 4; }
    constexpr bool is_extrude() const { return code_ != 4; }
    // Only meaningful when is_extrude().
    constexpr RegionKind role() const { return static_cast<RegionKind>(code_ & 3); }
    constexpr uint8_t code() const { return code_; }
    friend constexpr bool operator==(SegmentKind, SegmentKind) = default;

private:
    constexpr explicit SegmentKind(uint8_t c) : code_(c) {}
    uint8_t code_ = 4;
};

namespace lo {

struct Toolpath {
    SegmentKind kind;
    Polyline path;
    int64_t width_um = 0;
    std::optional<double> flow_e;
    // Bitwise comparison of flow_e would be stricter; plans compare by value like the JSON.
    friend bool operator==(const Toolpath&, const Toolpath&) = default;
};

struct Layer {
    int64_t z_um = 0;
    std::vector<Toolpath> toolpaths;
    friend bool operator==(const Layer&, const Layer&) = default;
};

struct Program {
    std::vector<Layer> layers;
    friend bool operator==(const Program&, const Program&) = default;
};

// Derived quantities, defined once and used everywhere.
// Sum of segment lengths in point order, starting from -0.0 (fewer than two points: -0.0).
double polyline_length_um(const Polyline& p);
// Sum of the lengths of all travel toolpaths in plan order, starting from -0.0.
double travel_distance_um(const Program& p);
// Toolpaths whose kind is Extrude, over the whole plan.
std::size_t extruding_toolpath_count(const Program& p);
std::size_t travel_toolpath_count(const Program& p);

}  // namespace lo
}  // namespace vesk
