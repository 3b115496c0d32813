// Integer-to-decimal kernels shared by the writers (internal to the JSON layer).
#pragma once
#include <cstdint>

namespace vesk::json::detail {

inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline unsigned decimal_digits(uint64_t v) {
    unsigned n = 1;
    for (;;) {
        if (v < 10) return n;
        if (v < 100) return n + 1;
        if (v < 1000) return n + 2;
        if (v < 10000) return n + 3;
        v /= 10000;
        n += 4;
    }
}

inline uint64_t magnitude(int64_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Writes v in decimal at o (at most 20 characters); returns the end.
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

// At most 20 characters.
inline char* write_i64(char* o, int64_t v) {
    if (v < 0) *o++ = '-';
    return write_u64(o, magnitude(v));
}

}  // namespace vesk::json::detail
