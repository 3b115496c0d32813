// Internals of the rotation bounds, for the benchmarks and the C++ tests only.
#pragma once
#include <cstdint>

#include "vesk/geometry/voxel.hpp"

namespace vesk::detail {

// How membership in the input set is looked up: binary search within the run of voxels
// that share the unrotated index (what rotate_bounds uses), or an open-addressing hash set.
// Both give the same bounds.
enum class Lookup : uint8_t { SortedSlices, HashSet };

RotationBounds rotate_bounds_with(const VoxelSet& a, double radians, bool axis_x, Lookup lookup);

}  // namespace vesk::detail
