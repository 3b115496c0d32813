/*
 * Judges the commanded extrusion heights of a G-code job and reports them as warnings and JSON.
 * heights_audit has detail::trace_heights fill the marker count and the layer records, then hands
 * them to detail::height_warnings. That checks either the one layer of a file without markers, or
 * each layer against a band built from its neighbours' heights, and returns at most one line. The
 * JSON functions print the stored warnings and do not judge again, so an audit must be complete
 * before it is written.
 */
#include "vesk/frontend/heights.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>

#include "vesk/json/writer.hpp"

namespace vesk {
namespace {

// Micrometres as millimetres with three decimals ("0.200", "-0.050").
std::string mm(int64_t um) {
    // Negating as unsigned keeps INT64_MIN defined, whose magnitude does not fit int64_t. For -50,
    // a is 50, giving "-" then 0, "." and "050".
    const uint64_t a = um < 0 ? 0 - static_cast<uint64_t>(um) : static_cast<uint64_t>(um);
    char buf[32];
    char* o = buf;
    if (um < 0) *o++ = '-';
    o = std::to_chars(o, buf + sizeof buf, a / 1000).ptr;
    const unsigned frac = static_cast<unsigned>(a % 1000);
    *o++ = '.';
    *o++ = static_cast<char>('0' + frac / 100);
    *o++ = static_cast<char>('0' + frac / 10 % 10);
    *o++ = static_cast<char>('0' + frac % 10);
    return std::string(buf, o);
}

std::string heights_of(const LayerHeights& l) {
    if (l.extrude_z_min_um == l.extrude_z_max_um) return "at " + mm(l.extrude_z_min_um) + " mm";
    return "from " + mm(l.extrude_z_min_um) + " to " + mm(l.extrude_z_max_um) + " mm";
}

// Band ends are computed wide: a layer step may span the whole 64-bit range.
__extension__ using Wide = __int128;

struct Band {
    Wide lo, hi;
};

Band band_of(const std::vector<LayerHeights>& layers, std::size_t k) {
    const Wide z = layers[k].z_um;
    const Wide prev = k ? layers[k - 1].z_um : 0;
    Band b{std::min(prev, z), std::max(prev, z)};
    if (!layers[k].z_from_comment) {
        // The height is where the layer's extrusion starts; a spiral climbs from there.
        const Wide next = k + 1 < layers.size() ? Wide{layers[k + 1].z_um} : z + (z - prev);
        // The max keeps the layer's own height inside the band when the next layer is lower.
        // Example: a last layer at 400 after one at 200 gets next = 600, so its band is 200 to
        // 600.
        b.hi = std::max(b.hi, next);
    }
    return b;
}

void write_hex16(json::Writer& w, uint64_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[16];
    // Fills from the lowest digit backwards through all 16 places, so small values keep their
    // leading zeros.
    for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = kHex[v & 15];
    w.string(std::string_view(buf, 16));
}

}  // namespace

std::vector<std::string> detail::height_warnings(const HeightsAudit& a) {
    std::vector<std::string> out;
    if (a.layers.empty()) return out;
    if (a.layer_markers == 0) {
        // Without layer markers the parser opens one layer only.
        const LayerHeights& l = a.layers.front();
        // Widened before subtracting, since the difference of two int64_t values can overflow. A
        // spread of exactly 10 um passes, 11 warns.
        if (Wide{l.extrude_z_max_um} - l.extrude_z_min_um > kHeightSlackUm)
            out.push_back("no layer comments: the plan is one layer at z " + mm(l.z_um) +
                          " mm, but the file extrudes " + heights_of(l));
        return out;
    }
    constexpr std::size_t kNamed = 3;
    std::size_t outside = 0;
    std::string named;
    for (std::size_t k = 0; k < a.layers.size(); ++k) {
        const LayerHeights& l = a.layers[k];
        const Band b = band_of(a.layers, k);
        if (Wide{l.extrude_z_min_um} >= b.lo - kHeightSlackUm && Wide{l.extrude_z_max_um} <= b.hi + kHeightSlackUm)
            continue;
        // Counts before testing the cap, so outside stays the full total: with five bad layers,
        // three are named and the line ends in "and 2 more".
        if (++outside > kNamed) continue;
        if (!named.empty()) named += "; ";
        named += "layer " + std::to_string(l.index) + " (z " + mm(l.z_um) + " mm) extrudes " + heights_of(l) +
                 ", outside " + mm(static_cast<int64_t>(b.lo)) + " to " + mm(static_cast<int64_t>(b.hi)) + " mm";
    }
    if (outside) {
        std::string line = "extrusion outside its layer's heights in " + std::to_string(outside) + " of " +
                           std::to_string(a.layers.size()) + " layers: " + named;
        if (outside > kNamed) line += "; and " + std::to_string(outside - kNamed) + " more";
        out.push_back(std::move(line));
    }
    return out;
}

HeightsAudit heights_audit(std::string_view gcode) {
    HeightsAudit a;
    // Must run first: height_warnings returns nothing while layers is empty.
    detail::trace_heights(gcode, a);
    a.warnings = detail::height_warnings(a);
    return a;
}

// The marker count is written only as a flag and z_from_comment not at all, so the JSON alone does
// not show which band rule a layer was judged by.
void write_heights_audit(json::Writer& w, const HeightsAudit& a) {
    w.begin_object();
    w.key("layer_comments");
    w.boolean(a.layer_markers > 0);
    w.key("warnings");
    w.begin_array();
    for (const std::string& s : a.warnings) w.string(s);
    w.end_array();
    w.key("layers");
    w.begin_array();
    for (const LayerHeights& l : a.layers) {
        w.begin_object();
        w.key("index");
        w.u64(l.index);
        w.key("z_um");
        w.i64(l.z_um);
        w.key("extrude_z_min_um");
        w.i64(l.extrude_z_min_um);
        w.key("extrude_z_max_um");
        w.i64(l.extrude_z_max_um);
        w.key("extrusions");
        w.u64(l.extrusions);
        w.key("digest");
        write_hex16(w, l.digest);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

std::string heights_audit_to_json(const HeightsAudit& a) {
    json::Writer w(256 + 160 * a.layers.size());
    write_heights_audit(w, a);
    return w.take();
}

}  // namespace vesk
