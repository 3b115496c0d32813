// The kernel of the writers of large records (plan, occupancy): fixed text around the
// numbers, stored as short pieces and copied with fixed-size moves into a buffer whose
// exact size was counted first.
#pragma once
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vesk/json/digits.hpp"

namespace vesk::json {

inline char* put(char* o, std::string_view s) {
    std::memcpy(o, s.data(), s.size());
    return o + s.size();
}

// A piece of text of 16 to 47 characters, copied as two overlapping fixed-size blocks so
// that the copy is as cheap as a constant-size one and never writes past its end.
struct ShortPiece {
    char text[47];
    uint8_t len;
};

// `before`, v in decimal, `after`: together 16 to 47 characters.
inline void make_piece(ShortPiece& piece, std::string_view before, int64_t v, std::string_view after) {
    char* o = put(piece.text, before);
    o = write_i64(o, v);
    o = put(o, after);
    piece.len = static_cast<uint8_t>(o - piece.text);
}

inline char* put(char* o, const ShortPiece& piece) {
    const std::size_t n = piece.len;
    if (n >= 32) {
        std::memcpy(o, piece.text, 32);
        std::memcpy(o + n - 32, piece.text + n - 32, 32);
    } else {
        std::memcpy(o, piece.text, 16);
        std::memcpy(o + n - 16, piece.text + n - 16, 16);
    }
    return o + n;
}

}  // namespace vesk::json
