// The plan JSON written through the generic Writer calls, member by member: the reference the
// plan writer's fast path is checked against, and its baseline in the benchmarks.
#pragma once
#include "vesk/ir/lo.hpp"
#include "vesk/json/writer.hpp"

namespace vesk::reference {

// Writes one complete object into w. The order of the calls fixes the order of the members in the
// text, so moving a key here changes the reference even though the JSON would mean the same.
inline void write_generic(vesk::json::Writer& w, const vesk::lo::Program& p) {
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
            // The two kinds differ in shape: travel is a bare string, while an extrusion is an
            // object whose single member, Extrude, holds the region name.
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
            // An unset flow leaves the member out instead of writing null. A flow of 0.0 that is
            // set is still written.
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

}  // namespace vesk::reference
