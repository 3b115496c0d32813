// Voxel geometry: voxelize, rotate_z, the quarter turns and the rotation bounds.
#include <cmath>
#include <string>
#include <string_view>
#include <optional>
#include <utility>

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

// Runs f, the body of a voxel call, which touches no Python object. The call keeps the
// interpreter lock, as every function but verify_batch does; a large voxel-set text is read
// and written in parallel chunks on the pool instead.
template <class F>
auto with_lock_held(F&& f) {
    return f();
}

}  // namespace

Ref rotate_z(const Args& a) {
    const lo::Program p = read_lo(a.str(0));
    return to_py(lo_program_to_json(vesk::rotate_z(p, a.f64(1))));
}

Ref voxelize(const Args& a) {
    const std::string_view text = a.str(0);
    const int64_t resolution_um = a.i64(1);
    const std::optional<int64_t> layer_height_um = a.opt_i64(2);
    return to_py(with_lock_held([&] {
        const lo::Program p = read_lo(text);
        return voxel_set_to_json(vesk::voxelize(p, resolution_um, layer_height_um));
    }));
}

namespace {
template <VoxelSet (*Turn)(const VoxelSet&)>
Ref quarter_turn(const Args& a) {
    const std::string_view text = a.str(0);
    return to_py(with_lock_held([&] { return voxel_set_to_json(Turn(read_voxels(text))); }));
}
}  // namespace

Ref rot_x90(const Args& a) { return quarter_turn<vesk::rot_x90>(a); }
Ref rot_y90(const Args& a) { return quarter_turn<vesk::rot_y90>(a); }
Ref rot_z90(const Args& a) { return quarter_turn<vesk::rot_z90>(a); }

Ref rotate_bounds(const Args& a) {
    const std::string_view text = a.str(0);
    const double radians = a.f64(1);
    const bool axis_x = a.boolean(2);
    const auto texts = with_lock_held([&] {
        const VoxelSet s = read_voxels(text);
        require_boundable(s, radians);
        RotationBounds b = vesk::rotate_bounds(s, radians, axis_x);
        std::pair<std::string, std::string> out;
        out.first = voxel_set_to_json(b.inner);
        VoxelSet().swap(b.inner);
        out.second = voxel_set_to_json(b.outer);
        return out;
    });
    return tuple({to_py(texts.first), to_py(texts.second)});
}

Ref compare_rotated(const Args& a) {
    const std::string_view ta = a.str(0), tb = a.str(1);
    const double radians = a.f64(2);
    const bool axis_x = a.boolean(3);
    const RotationVerdict v = with_lock_held([&] {
        const VoxelSet sa = read_voxels(ta);
        const VoxelSet sb = read_voxels(tb);
        require_boundable(sa, radians);
        return vesk::compare_rotated(sa, sb, radians, axis_x);
    });
    return to_py(rotation_verdict_name(v));
}

}  // namespace vesk::py::api
