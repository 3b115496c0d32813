// The kernel of the writers of large records (plan, occupancy): fixed text around the
// numbers, stored as short pieces and copied with fixed-size moves into a buffer whose
// exact size was counted first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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

// A piece of fixed text of any length, followed in its buffer by kPieceSlack spare bytes so
// that a short piece is copied with one fixed-size move where the output has room past it.
inline constexpr std::size_t kPieceSlack = 64;

struct TextPiece {
    std::string text;
    std::size_t size = 0;
    // Ends the piece: its size is fixed and the spare bytes are added.
    void seal() {
        size = text.size();
        text.append(kPieceSlack, '\0');
    }
};

// Copies the piece to o; a fixed-size move may write up to (not past) `limit`.
inline char* put(char* o, const char* limit, const TextPiece& s) {
    if (s.size <= kPieceSlack && o + kPieceSlack <= limit)
        std::memcpy(o, s.text.data(), kPieceSlack);
    else
        std::memcpy(o, s.text.data(), s.size);
    return o + s.size;
}

}  // namespace vesk::json
