// Integer rules shared by the rasteriser and the voxel geometry: floor division, saturating
// 64-bit addition and subtraction, and the saturating conversion of a double to a 64-bit
// integer.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vesk::numeric {

// Floor division for r >= 1 (never overflows: r is positive). Integer is any signed
// integer type, a 128-bit one included; r converts to the type of a.
template <class Integer>
[[gnu::always_inline]] constexpr Integer floor_div(Integer a, std::type_identity_t<Integer> r) {
    Integer q = a / r;
    if (a % r != 0 && a < 0) --q;
    return q;
}

// a + b and a - b, clamped to the 64-bit limits instead of overflowing.
[[gnu::always_inline]] inline int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}
[[gnu::always_inline]] inline int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

// Double to int64, truncating toward zero and saturating at the limits; NaN gives
// nan_value.
[[gnu::always_inline]] inline int64_t saturating_i64(double v, int64_t nan_value = 0) {
    if (std::isnan(v)) return nan_value;
    if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (v <= -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

}  // namespace vesk::numeric
