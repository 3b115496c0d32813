#include "vesk/support/hash.hpp"

namespace vesk {

uint64_t layer_hash(const LayerOccupancy& layer) {
    return layer_hash(layer.z_um, layer.resolution_um, layer.cells);
}

uint64_t layer_hash(int64_t z_um, int64_t resolution_um, const CellSet& cells) {
    uint64_t h = kFnv64Offset;
    h = fnv64_fold(h, static_cast<uint64_t>(z_um));
    h = fnv64_fold(h, static_cast<uint64_t>(resolution_um));
    for (const Cell& c : cells) {
        h = fnv64_fold(h, static_cast<uint64_t>(c.i));
        h = fnv64_fold(h, static_cast<uint64_t>(c.j));
    }
    return h;
}

U128 fingerprint_fold(const std::vector<uint64_t>& layer_hashes) {
    U128 f = kFnv128Offset;
    for (uint64_t h : layer_hashes) f = fingerprint_fold(f, h);
    return f;
}

std::array<char, 32> hex_digits(U128 v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::array<char, 32> out{};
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
