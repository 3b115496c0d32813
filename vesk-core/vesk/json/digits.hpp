// The integer half of the numeric kernel (json/number.hpp includes it): one digit-pair
// table, one digit count and one formatter for every writer of decimal integers in the
// core (the JSON writer, the plan, voxel and occupancy writers, the G-code emitter).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vesk::json {

inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of v in decimal: floor(log10) from the bit width, corrected by one comparison
// (v | 1 keeps zero at one digit and moves no other value across a power of ten).
inline unsigned decimal_digits(uint64_t v) {
    static constexpr uint64_t kPow10[] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull,
                                          1000000ull, 10000000ull, 100000000ull, 1000000000ull,
                                          10000000000ull, 100000000000ull, 1000000000000ull,
                                          10000000000000ull, 100000000000000ull,
                                          1000000000000000ull, 10000000000000000ull,
                                          100000000000000000ull, 1000000000000000000ull,
                                          10000000000000000000ull};
    const uint64_t u = v | 1;
    const unsigned t = (static_cast<unsigned>(std::bit_width(u)) * 1233) >> 12;
    return t + (u >= kPow10[t]);
}

// |v| without overflow at INT64_MIN.
inline uint64_t magnitude(int64_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Characters of v in decimal, its sign included.
inline std::size_t decimal_width(int64_t v) {
    return std::size_t{decimal_digits(magnitude(v))} + (v < 0);
}

// Writes m in decimal at o (at most 20 characters); returns the end.
inline char* write_u64(char* o, uint64_t m) {
    char* const e = o + decimal_digits(m);
    char* q = e;
    while (m >= 100) {
        unsigned k = static_cast<unsigned>(m % 100) * 2;
        m /= 100;
        q -= 2;
        q[0] = kDigitPairs[k];
        q[1] = kDigitPairs[k + 1];
    }
    if (m >= 10) {
        q -= 2;
        q[0] = kDigitPairs[m * 2];
        q[1] = kDigitPairs[m * 2 + 1];
    } else {
        *--q = static_cast<char>('0' + m);
    }
    return e;
}

// Writes v in decimal at o (at most 20 characters); returns the end.
inline char* write_i64(char* o, int64_t v) {
    if (v < 0) *o++ = '-';
    return write_u64(o, magnitude(v));
}

// The names these had while the kernel was private to the JSON layer.
namespace detail {
using json::decimal_digits;
using json::kDigitPairs;
using json::magnitude;
using json::write_i64;
using json::write_u64;
}  // namespace detail

}  // namespace vesk::json
