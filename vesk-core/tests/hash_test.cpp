/*
 * Checks the hashing code against fixed digests and against independent arithmetic. Pinned values
 * cover layer_hash, fingerprint_fold and Fnv128, so a change in their output fails here even when
 * it is consistent with itself. The 64-bit multiplication helpers are compared with plain 128-bit
 * products where the compiler offers that type. Digests are mostly compared through to_hex, which
 * has its own test.
 */
#include "vesk/support/hash.hpp"
#include "vesk/denote/denote.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace {

TEST(Hash, LayerHashAndFingerprintKnownValues) {
    struct Case {
        LayerOccupancy layer;
        uint64_t hash;
        const char* fingerprint;
    };
    const Case cases[] = {
        {{200, 200, {}}, 0x0ada0007b72c88cdULL, "cf9beef0c31a8cb670bf284cfb020dc0"},
        {{200, 200, {{-1, -1}, {-1, 0}, {0, -1}, {0, 0}}},
         0x99275ac3d7d12341ULL,
         "137b7a8a4f1a8d6b9d3d39d10bc7fd04"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layer_hash(c.layer), c.hash);
        EXPECT_EQ(to_hex(fingerprint_fold({layer_hash(c.layer)})), c.fingerprint);
    }
    // Folding nothing returns the standard FNV-128 starting value unchanged.
    EXPECT_EQ(to_hex(fingerprint_fold(std::vector<uint64_t>{})), "6c62272e07bb014262b821756295c58d");
}

TEST(Hash, LayerHashSeesEveryWord) {
    const LayerOccupancy base{200, 200, {{1, 2}, {3, 4}}};
    // The variants change the first number, the second number, the count of pairs, one coordinate,
    // and the order inside a pair.
    const LayerOccupancy variants[] = {
        {201, 200, {{1, 2}, {3, 4}}},
        {200, 100, {{1, 2}, {3, 4}}},
        {200, 200, {{1, 2}}},
        {200, 200, {{1, 2}, {3, 5}}},
        {200, 200, {{2, 1}, {3, 4}}},
    };
    for (const LayerOccupancy& v : variants) EXPECT_NE(layer_hash(v), layer_hash(base));
}

TEST(Hash, PortableMultiplyMatchesWideProduct) {
    std::mt19937_64 rng(7);
    // The fixed values sit at the 32-bit boundary and at the ends of the range. For 2^64 − 1 the
    // high word of the product is 314; for 2^32 it is 0.
    std::vector<uint64_t> xs = {0, 1, 0xffffffffULL, 0x100000000ULL, ~0ULL, ~0ULL - 1};
    for (int k = 0; k < 10000; ++k) xs.push_back(rng());
    for (uint64_t x : xs) {
#if defined(__SIZEOF_INT128__)
        const auto wide = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * 315) >> 64);
        ASSERT_EQ(detail::mul315_high_portable(x), wide) << x;
#endif
        ASSERT_EQ(detail::mul315_high_portable(x), detail::mul315_high(x)) << x;
    }
#if defined(__SIZEOF_INT128__)
    // The whole 128-bit multiply against a plain 128-bit product.
    const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) + 315;
    for (int k = 0; k < 10000; ++k) {
        const U128 x{rng(), rng()};
        const unsigned __int128 v = (static_cast<unsigned __int128>(x.hi) << 64) | x.lo;
        // The unsigned product wraps modulo 2^128, which is the reduction FNV-128 uses.
        const unsigned __int128 p = v * prime;
        const U128 got = fnv128_mul_prime(x);
        ASSERT_EQ(got.hi, static_cast<uint64_t>(p >> 64));
        ASSERT_EQ(got.lo, static_cast<uint64_t>(p));
    }
#endif
}

TEST(Hash, HexIsZeroPaddedLowerCase) {
    EXPECT_EQ(to_hex(U128{0, 0}), std::string(32, '0'));
    EXPECT_EQ(to_hex(U128{0x1, 0xABCDEF}), "00000000000000010000000000abcdef");
    EXPECT_EQ(to_hex(U128{~0ULL, ~0ULL}), std::string(32, 'f'));
    std::string s = "x";
    // The starting "x" shows that digits are appended and existing text is kept.
    append_hex(s, U128{0xfedcba9876543210ULL, 0x0123456789abcdefULL});
    EXPECT_EQ(s, "xfedcba98765432100123456789abcdef");
}

TEST(Hash, ByteFolderPublishedValues) {
    Fnv128 eight_zero_bytes;
    eight_zero_bytes.u64_be(0);
    EXPECT_EQ(to_hex(eight_zero_bytes.value()), "9d30c1f78465995be47dda5e4e4e77ed");

    Fnv128 empty;
    EXPECT_EQ(empty.value(), kFnv128Offset);

    // Big-endian integers are their bytes, most significant first.
    Fnv128 as_int, as_bytes;
    as_int.i64_be(-2);
    // The length is given explicitly. In two's complement −2 is seven ff bytes and a final fe.
    as_bytes.bytes(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xfe", 8));
    EXPECT_EQ(as_int.value(), as_bytes.value());

    // One layer at z 200, one Perimeter toolpath of width 400 without flow through
    // (0, 0) and (1000, 0), folded as its content-hash byte string.
    Fnv128 h;
    // The calls feed one stream of 77 bytes, so their order and widths are part of the digest:
    // writing a u64 as a single byte would change it.
    h.u64_be(1);
    h.byte(0x01);
    h.i64_be(200);
    h.u64_be(1);
    h.byte(0x02);
    h.byte(0x10);
    h.byte(1);
    h.i64_be(400);
    h.byte(0xf0);
    h.u64_be(2);
    for (int64_t v : {0, 0, 1000, 0}) h.i64_be(v);
    EXPECT_EQ(to_hex(h.value()), "ef9ebf3a9324b3c85dde5680264d18af");
}

}  // namespace
}  // namespace vesk
