// Heights audit: where the Z a G-code job commands for its extrusion disagrees with the
// layers the parser gives it.
//
// The parser opens layers at layer comments, never at changes of Z, so a job whose Z moves
// were edited (or a file without layer comments) parses into layers at heights it does not
// print at. The audit reads the text with the parser's own pass, without building the plan,
// and reports per layer of that plan the commanded Z of its extruding moves.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

namespace detail {
// One step of the layer digest: the murmur3 64-bit finaliser (a bijection with full avalanche)
// over the state and the next height, so that any change anywhere in the sequence shows.
inline constexpr uint64_t kHeightDigestBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t fold_height(uint64_t h, int64_t z_um) {
    uint64_t k = h ^ static_cast<uint64_t>(z_um);
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}
}  // namespace detail

namespace json {
class Writer;
}

// One layer of the plan parse_gcode returns for the same text, and the commanded Z of the
// extruding moves it holds (those that produce an extruding segment; an arc counts once, at
// its target Z). Travels (z-hops included) never count.
struct LayerHeights {
    uint64_t index = 0;
    int64_t z_um = 0;  // the layer's height in the plan
    // The height came from a height comment (";Z:", "Z = " in a layer marker); otherwise it is
    // the Z of the layer's first extruding move.
    bool z_from_comment = false;
    int64_t extrude_z_min_um = 0;
    int64_t extrude_z_max_um = 0;
    uint64_t extrusions = 0;
    // Folded over the sequence of commanded Z values, each run of equal values once:
    // order-sensitive, yet blind to how a constant height is cut into moves.
    uint64_t digest = detail::kHeightDigestBasis;

    friend bool operator==(const LayerHeights&, const LayerHeights&) = default;
};

struct HeightsAudit {
    uint64_t layer_markers = 0;  // layer comments the parser opens layers at
    std::vector<LayerHeights> layers;
    std::vector<std::string> warnings;  // one line each; empty when the heights agree
};

// Commanded heights that lie this far outside a layer's band still agree with it: height
// comments and Z words may be written to different precisions (two decimals against three).
inline constexpr int64_t kHeightSlackUm = 10;

// Reads G-code as parse_gcode does (never fails; throws only std::bad_alloc) and judges it:
// - with layer comments, a layer's extrusion must lie within the band from the previous
//   layer's height (0 before the first) to its own, where a spiral climbs while extruding; a
//   layer whose height is its first extruding move's Z (no height comment) may climb on to
//   the next layer's height (one more step for the last layer);
// - without layer comments, every extrusion is one layer, which must be at one Z.
HeightsAudit heights_audit(std::string_view gcode);

// Pretty JSON: layer_comments, warnings, layers (index, z_um, extrude_z_min_um,
// extrude_z_max_um, extrusions, digest as 16 lower-case hexadecimal digits).
std::string heights_audit_to_json(const HeightsAudit& audit);
void write_heights_audit(json::Writer& w, const HeightsAudit& audit);

namespace detail {
// The parser's pass (frontend/gcode.cpp) filling layer_markers and layers, with no plan built.
void trace_heights(std::string_view gcode, HeightsAudit& out);
// The warnings of an audit whose layer_markers and layers are filled.
std::vector<std::string> height_warnings(const HeightsAudit& audit);
}  // namespace detail

}  // namespace vesk
