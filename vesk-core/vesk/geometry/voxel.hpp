// Voxel geometry: a plan lifted to cubes of a uniform grid, exact quarter turns of such
// sets, a plan rotated about Z, and sound inner/outer bounds of arbitrary rotations.
//
// Voxel (i, j, k) is the cube [i*r, (i+1)*r) x [j*r, (j+1)*r) x [k*r, (k+1)*r) for the grid
// pitch r; i and j are the indices of the occupancy cell it comes from. A voxel set carries
// no pitch: whoever made it keeps track of the resolution.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/support/budget.hpp"
#include "vesk/ir/lo.hpp"
#include "vesk/json/reader.hpp"
#include "vesk/json/writer.hpp"
#include "vesk/support/result.hpp"

namespace vesk {

struct Voxel {
    int64_t i = 0;
    int64_t j = 0;
    int64_t k = 0;
    friend bool operator==(const Voxel&, const Voxel&) = default;
    friend auto operator<=>(const Voxel&, const Voxel&) = default;
};

// Sorted by (i, j, k), no duplicates. Every operation below takes and gives this form.
// Its storage is charged to the memory budget.
using VoxelSet = budget::Vector<Voxel>;

// Sorts and removes duplicates (cheap when the voxels are in order already).
void normalize(VoxelSet& s);
// Whether s is strictly increasing (a valid voxel set).
bool is_voxel_set(const VoxelSet& s);

// Each layer's cells at the effective resolution r = max(resolution_um, 1), extruded over
// the Z range the layer deposits: thickness t = layer_height_um when given, else the rise
// from the previous layer in plan order (the first layer: its z_um); t below 1 counts as 1.
// A layer with top z and bottom b = z - t yields k from floor(b/r) up to but excluding
// max(floor(z/r), floor(b/r) + 1), so every cell gives at least one voxel.
// Voxels whose k lies below the 64-bit range are not representable and are left out.
// Throws budget::Exhausted at once when one layer's voxels alone exceed the memory
// budget's limit; the build is a unit of the budget (budget::run_unit).
VoxelSet voxelize(const lo::Program& p, int64_t resolution_um,
                  std::optional<int64_t> layer_height_um = std::nullopt);

// Exact quarter turns, counter-clockwise looking down the positive axis. Pure index maps
// (-k - 1 is ~k, so nothing overflows); four of the same give back the input.
VoxelSet rot_x90(const VoxelSet& s);  // (i, j, k) -> (i, -k - 1, j)
VoxelSet rot_y90(const VoxelSet& s);  // (i, j, k) -> (k, j, -i - 1)
VoxelSet rot_z90(const VoxelSet& s);  // (i, j, k) -> (-j - 1, i, k)

// Bounds of the set rotated by `radians` about X (axis_x) or Y, about the axis through the
// index origin, in index space: inner voxels are certainly covered by the rotated solid,
// outer ones possibly; inner is a subset of outer.
//
// The cube corners are rotated in double precision, which can bound only indices of
// moderate size: within +-2^40, every corner and rotated corner stays below 2^41.5 in
// magnitude, where each is computed to within 2^-10 of a voxel. Farther out the error
// grows to whole voxels, and past 2^53 a cube's corners collapse into one point, so that
// it seems to cover nothing. A set holding such a voxel must be refused first (see
// unboundable_voxel) for a finite angle; a non-finite angle gives empty bounds whatever
// the indices.
struct RotationBounds {
    VoxelSet inner;
    VoxelSet outer;
};
inline constexpr int64_t kRotationIndexLimit = int64_t{1} << 40;
// Why `a` cannot be bounded (its first voxel with an index outside
// [-kRotationIndexLimit, kRotationIndexLimit)), or nullopt when it can.
std::optional<std::string> unboundable_voxel(const VoxelSet& a);
// Throws std::invalid_argument for a finite angle and a set that cannot be bounded.
RotationBounds rotate_bounds(const VoxelSet& a, double radians, bool axis_x);

enum class RotationVerdict : uint8_t { SameWithinGrid, DefinitelyDiffer };
std::string_view rotation_verdict_name(RotationVerdict v);

// SameWithinGrid when b lies within the outer bound of a's rotation and contains its inner
// bound; DefinitelyDiffer otherwise. Only a must be boundable: b is only looked up.
RotationVerdict compare_rotated(const VoxelSet& a, const VoxelSet& b, double radians, bool axis_x);

// Voxel-set JSON: an array of [i, j, k] integer triples. Reading accepts any order and
// collapses duplicates; every element must be an array of exactly three integer literals
// in the signed 64-bit range.
bool read_voxel_set(json::Reader& r, VoxelSet& out);
// The whole text must hold exactly one voxel set (trailing whitespace allowed).
Result<VoxelSet> voxel_set_from_json(std::string_view text);
// Pretty-printed in set order, every number on its own line; the empty set is "[]".
std::string voxel_set_to_json(const VoxelSet& s);
void write_voxel_set(json::Writer& w, const VoxelSet& s);

}  // namespace vesk
