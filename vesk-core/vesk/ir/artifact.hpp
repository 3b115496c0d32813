// Versioned artifact (a plan in an envelope naming its kind and schema version) and the
// canonical content hash of a plan.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "vesk/support/hash.hpp"
#include "vesk/ir/lo.hpp"

namespace vesk {

inline constexpr uint32_t kArtifactSchemaVersion = 1;
inline constexpr std::string_view kArtifactKind = "vesk.lo.program";

enum class ArtifactErrorKind : uint8_t { Malformed, UnsupportedVersion, WrongKind };

struct ArtifactError {
    ArtifactErrorKind kind = ArtifactErrorKind::Malformed;
    std::string message;
};

// The envelope, pretty-printed: schema_version, kind, then the plan with the members of
// every object in ascending byte order of their keys.
std::string export_versioned(const lo::Program& p);

// Reads an envelope and its plan, checking in this order: the envelope's form, the
// version, the kind, the plan.
std::variant<lo::Program, ArtifactError> import_versioned(std::string_view text);

// Flow as it enters the hash: flow_e * 100000 rounded half away from zero, saturated.
inline int64_t quantised_flow(double flow_e) {
    const double q = std::round(flow_e * 100000.0);
    if (q >= 9223372036854775808.0) return INT64_MAX;
    if (q < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(q);
}

// Feeds the canonical byte string of a plan to `sink` (which has byte(uint8_t) and
// u64_be(uint64_t)) field by field, so that a hashing sink never sees it whole.
template <class Sink>
void canonical_bytes(Sink& sink, const lo::Program& p) {
    sink.u64_be(p.layers.size());
    for (const lo::Layer& layer : p.layers) {
        sink.byte(0x01);
        sink.u64_be(static_cast<uint64_t>(layer.z_um));
        sink.u64_be(layer.toolpaths.size());
        for (const lo::Toolpath& tp : layer.toolpaths) {
            sink.byte(0x02);
            if (tp.kind.is_travel()) {
                sink.byte(0x11);
            } else {
                sink.byte(0x10);
                sink.byte(static_cast<uint8_t>(static_cast<uint8_t>(tp.kind.role()) + 1));
                sink.u64_be(static_cast<uint64_t>(tp.width_um));
                if (!tp.flow_e) {
                    sink.byte(0xf0);
                } else if (!std::isfinite(*tp.flow_e)) {
                    sink.byte(0xf2);
                } else {
                    sink.byte(0xf1);
                    sink.u64_be(static_cast<uint64_t>(quantised_flow(*tp.flow_e)));
                }
            }
            const auto& pts = tp.path.points;
            sink.u64_be(pts.size());
            for (const Point& pt : pts) {
                sink.u64_be(static_cast<uint64_t>(pt.x));
                sink.u64_be(static_cast<uint64_t>(pt.y));
            }
        }
    }
}

// FNV-1a 128 of the canonical bytes, folded as they are produced.
U128 canonical_hash(const lo::Program& p);

}  // namespace vesk
