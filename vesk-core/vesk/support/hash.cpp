/*
 * Folds layer hashes in sequence, so their order matters, and renders 128-bit values as text
 * through one shared digit routine.
 */
#include "vesk/support/hash.hpp"

namespace vesk {

U128 fingerprint_fold(const std::vector<uint64_t>& layer_hashes) {
    U128 f = kFnv128Offset;
    for (uint64_t h : layer_hashes) f = fingerprint_fold(f, h);
    return f;
}

std::array<char, 32> hex_digits(U128 v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 32> out{};
    // Digit k counts from the least significant end, so each word fills backwards: k = 0 writes
    // positions 15 and 31.
    for (int k = 0; k < 16; ++k) {
        out[15 - k] = digits[(v.hi >> (4 * k)) & 0xf];
        out[31 - k] = digits[(v.lo >> (4 * k)) & 0xf];
    }
    return out;
}

std::string to_hex(U128 v) {
    const auto d = hex_digits(v);
    return std::string(d.data(), d.size());
}

void append_hex(std::string& out, U128 v) {
    const auto d = hex_digits(v);
    out.append(d.data(), d.size());
}

}  // namespace vesk
