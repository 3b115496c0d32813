// Voxel geometry: voxelize, rotate_z, the quarter turns and the rotation bounds.
#include <cmath>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "vesk/ir/lo_json.hpp"
#include "vesk/geometry/voxel.hpp"
#include "vesk/passes/rotate.hpp"

namespace vesk::py::api {

namespace {

constexpr std::string_view kVoxelPrefix =
    "expected a voxel-set JSON (array of [i, j, k], e.g. from voxelize()); ";

VoxelSet read_voxels(std::string_view text) {
    auto r = voxel_set_from_json(text);
    if (!r) {
        std::string msg(kVoxelPrefix);
        msg += r.error().message;
        raise_value(std::move(msg));
    }
    return std::move(r).value();
}

// Rotation bounds need every index of the rotated set within reach of double precision.
void require_boundable(const VoxelSet& s, double radians) {
    if (!std::isfinite(radians)) return;  // empty bounds, whatever the indices
    if (auto why = unboundable_voxel(s)) raise_value(std::string(kVoxelPrefix) + *why);
}

}  // namespace

Ref rotate_z(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(lo_program_to_json(vesk::rotate_z(p, a.f64(1))));
}

Ref voxelize(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(voxel_set_to_json(vesk::voxelize(p, a.i64(1), a.opt_i64(2))));
}

Ref rot_x90(const Args& a) { return to_py(voxel_set_to_json(vesk::rot_x90(read_voxels(a.str(0))))); }
Ref rot_y90(const Args& a) { return to_py(voxel_set_to_json(vesk::rot_y90(read_voxels(a.str(0))))); }
Ref rot_z90(const Args& a) { return to_py(voxel_set_to_json(vesk::rot_z90(read_voxels(a.str(0))))); }

Ref rotate_bounds(const Args& a) {
    const VoxelSet s = read_voxels(a.str(0));
    require_boundable(s, a.f64(1));
    const RotationBounds b = vesk::rotate_bounds(s, a.f64(1), a.boolean(2));
    return tuple({to_py(voxel_set_to_json(b.inner)), to_py(voxel_set_to_json(b.outer))});
}

Ref compare_rotated(const Args& a) {
    const VoxelSet sa = read_voxels(a.str(0));
    const VoxelSet sb = read_voxels(a.str(1));
    require_boundable(sa, a.f64(2));
    return to_py(rotation_verdict_name(vesk::compare_rotated(sa, sb, a.f64(2), a.boolean(3))));
}

}  // namespace vesk::py::api
