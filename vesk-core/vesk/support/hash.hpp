// FNV-1a hashes: the 64-bit word-wise layer hash, the 128-bit fold of layer hashes into a
// material fingerprint, and a byte-wise 128-bit hasher for content identities.
//
// The 128-bit state is kept as two 64-bit words so that the result never depends on
// compiler support for a 128-bit integer type; where one exists it only speeds up the
// multiply.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct U128 {
    uint64_t hi = 0;
    uint64_t lo = 0;
    friend bool operator==(const U128&, const U128&) = default;
};

inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;
inline constexpr U128 kFnv128Offset{0x6c62272e07bb0142ULL, 0x62b821756295c58dULL};

// One word-wise FNV-1a step: the whole 64-bit pattern of v is folded at once.
constexpr uint64_t fnv64_fold(uint64_t h, uint64_t v) { return (h ^ v) * kFnv64Prime; }

namespace detail {
// High word of x * 315 (< 2^73) from 32-bit halves; each partial product is below 2^41.
constexpr uint64_t mul315_high_portable(uint64_t x) {
    return ((x >> 32) * 315 + (((x & 0xffffffffULL) * 315) >> 32)) >> 32;
}
#if defined(__SIZEOF_INT128__)
__extension__ using Wide = unsigned __int128;
#endif
constexpr uint64_t mul315_high(uint64_t x) {
#if defined(__SIZEOF_INT128__)
    return static_cast<uint64_t>((static_cast<Wide>(x) * 315) >> 64);
#else
    return mul315_high_portable(x);
#endif
}
}  // namespace detail

// x * (2^88 + 315) mod 2^128, the 128-bit FNV prime: the 2^88 term only shifts the low
// word into the high one.
constexpr U128 fnv128_mul_prime(U128 x) {
    return U128{x.hi * 315 + (x.lo << 24) + detail::mul315_high(x.lo), x.lo * 315};
}

// One fingerprint step: the layer hash meets the low word, then the state is multiplied.
constexpr U128 fingerprint_fold(U128 f, uint64_t h) {
    f.lo ^= h;
    return fnv128_mul_prime(f);
}
// Folds every hash, in order, starting from the 128-bit offset basis.
U128 fingerprint_fold(const std::vector<uint64_t>& layer_hashes);

// 32 lower-case hex digits, most significant first, zero-padded.
std::array<char, 32> hex_digits(U128 v);
std::string to_hex(U128 v);
void append_hex(std::string& out, U128 v);

// Byte-wise FNV-1a over 128 bits. Multi-byte integers go in big-endian order.
class Fnv128 {
public:
    void byte(uint8_t b) { state_ = fnv128_mul_prime(U128{state_.hi, state_.lo ^ b}); }
    void bytes(std::string_view s) {
        for (unsigned char c : s) byte(c);
    }
    void u64_be(uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(v >> shift));
    }
    // Two's-complement pattern.
    void i64_be(int64_t v) { u64_be(static_cast<uint64_t>(v)); }
    U128 value() const { return state_; }

private:
    U128 state_ = kFnv128Offset;
};

}  // namespace vesk
