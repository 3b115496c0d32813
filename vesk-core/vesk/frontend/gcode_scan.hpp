// The G-code front end's line and word scanner: Unicode blanks, the letter and move-line
// byte tables, and the readers of a word's number (an SSE2 window where available, the
// scalar readers otherwise, which define the results). Inline for the single pass of
// gcode.cpp, which interprets what it reads; nothing here knows a command.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vesk/json/number.hpp"

namespace vesk::gcode_scan {

using sv = std::string_view;
using std::size_t;
using std::ptrdiff_t;

inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - 48u < 10u; }

using json::kExactPow10;
using json::parse_decimal;

// Byte length of the Unicode White_Space character at the start of [p, e), 0 if none.
inline size_t ws_front(const char* p, const char* e) {
    if (p == e) return 0;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    const size_t n = static_cast<size_t>(e - p);
    if (n < 2) return 0;
    const unsigned char b1 = static_cast<unsigned char>(p[1]);
    if (c == 0xC2) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // NEL, NO-BREAK SPACE
    if (n < 3) return 0;
    const unsigned char b2 = static_cast<unsigned char>(p[2]);
    switch (c) {
        case 0xE1:  // OGHAM SPACE MARK
            return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
        case 0xE2:
            if (b1 == 0x80)  // EN QUAD..HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NARROW NBSP
                return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
            if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // MEDIUM MATHEMATICAL SPACE
            return 0;
        case 0xE3:  // IDEOGRAPHIC SPACE
            return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

// Byte length of the White_Space character ending at p (text starts at b), 0 if none.
inline size_t ws_back(const char* b, const char* p) {
    if (p == b) return 0;
    const unsigned char c = static_cast<unsigned char>(p[-1]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80 || c > 0xBF) return 0;  // multi-byte characters end in a continuation byte
    if (p - b >= 2 && ws_front(p - 2, p) == 2) return 2;
    if (p - b >= 3 && ws_front(p - 3, p) == 3) return 3;
    return 0;
}

inline sv trim(sv s) {
    const char* b = s.data();
    const char* e = b + s.size();
    for (size_t n; (n = ws_front(b, e)) != 0;) b += n;
    for (size_t n; (n = ws_back(b, e)) != 0;) e -= n;
    return sv(b, static_cast<size_t>(e - b));
}

inline bool starts(sv s, sv prefix) { return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0; }

// Parameter letters kept from a line, as indices into the parser's word values.
enum Param : uint8_t { kD, kE, kI, kJ, kR, kX, kY, kZ, kParams };

// Per byte: 0 not a letter, 1 ignored letter, 2 command letter (G, M, T), 3 + Param, and
// kStop for the bytes that end the fast word scan (line feed, comments, checksum).
constexpr uint8_t kStop = 255;
struct LetterTable {
    uint8_t t[256] = {};
    constexpr LetterTable() {
        for (char c : {'\n', ';', '(', ')', '*'}) t[static_cast<int>(c)] = kStop;
        for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32] = 1;
        for (char c : {'G', 'M', 'T'}) t[static_cast<int>(c)] = t[c + 32] = 2;
        const char params[] = {'D', 'E', 'I', 'J', 'R', 'X', 'Y', 'Z'};
        for (int k = 0; k < kParams; ++k) t[static_cast<int>(params[k])] = t[params[k] + 32] = static_cast<uint8_t>(3 + k);
    }
};
constexpr LetterTable kLetters;

// End of a word's number starting at p: digits, signs and points, and an exponent only
// after a digit and when a digit follows (directly or after one sign); the exponent ends it.
inline const char* scan_number(const char* p, const char* e) {
    bool digit = false;
    while (p != e) {
        const char c = *p;
        if (is_digit(c)) {
            digit = true;
            ++p;
        } else if (c == '+' || c == '-' || c == '.') {
            ++p;
        } else if ((c == 'e' || c == 'E') && digit) {
            const char* q = p + 1;
            if (q != e && (*q == '+' || *q == '-')) ++q;
            if (q == e || !is_digit(*q)) return p;
            while (q != e && is_digit(*q)) ++q;
            return q;
        } else {
            break;
        }
    }
    return p;
}

// Reads the number of a word starting at p; returns its end and sets `ok` when the text
// parses. The usual form (sign, up to 19 digits, one point) is converted during the scan;
// anything else goes through scan_number and parse_decimal.
inline const char* read_number_scalar(const char* p, const char* e, double& v, bool& ok) {
    const char* const s = p;
    bool neg = false;
    if (p != e && (*p == '-' || *p == '+')) {
        neg = *p == '-';
        ++p;
    }
    uint64_t m = 0;  // wraps past 19 digits, which then take the general path
    int64_t n = 0;
    int64_t frac = -1;  // digits after the point, -1 without a point
    for (; p != e; ++p) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*p)) - 48u;
        if (d < 10) {
            m = m * 10 + d;
            ++n;
            frac += frac >= 0;
        } else if (*p == '.' && frac < 0) {
            frac = 0;
        } else {
            break;
        }
    }
    if (p != e && (*p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E')) {
        const char* q = scan_number(s, e);
        ok = parse_decimal(s, q, v);
        return q;
    }
    if (n == 0) {
        ok = false;
        return p;
    }
    if (n <= 19 && m <= (uint64_t{1} << 53) && frac <= 22) {
        double x = static_cast<double>(m);
        if (frac > 0) x /= kExactPow10[frac];
        v = neg ? -x : x;
        ok = true;
        return p;
    }
    ok = parse_decimal(s, p, v);
    return p;
}

#if defined(__SSE2__)
// Word numbers with SSE2 (baseline on x86-64): one 16-byte window classifies the bytes, so
// the usual "123.456" needs no loop whose exit depends on the digit count. Whatever the
// window cannot settle is left to the scalar readers above, which define the results.

// The window and the 8-byte digit loads read at most 18 bytes from a number's start.
constexpr ptrdiff_t kWindow = 32;

struct Classes {
    uint32_t digit;    // bit i: byte i is 0-9
    uint32_t special;  // bit i: byte i is + - . e E, which may continue a number
    uint32_t dot;
    uint32_t sign;
};

inline Classes classify(const char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // '0'..'9' land on -128..-119 after the shift, below every other byte.
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>('0' + 128)));
    const __m128i digit = _mm_cmplt_epi8(shifted, _mm_set1_epi8(-128 + 10));
    const __m128i dot = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
    const __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
    const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));  // 'E' -> 'e'
    const __m128i exp = _mm_cmpeq_epi8(lower, _mm_set1_epi8('e'));
    Classes c;
    c.digit = static_cast<uint32_t>(_mm_movemask_epi8(digit));
    c.dot = static_cast<uint32_t>(_mm_movemask_epi8(dot));
    c.sign = static_cast<uint32_t>(_mm_movemask_epi8(sign));
    c.special = c.dot | c.sign | static_cast<uint32_t>(_mm_movemask_epi8(exp));
    return c;
}

inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Value of the decimal digits in the low k (1..8) bytes of w, first digit lowest.
inline uint64_t digits_value(uint64_t w, unsigned k) {
    // The digits borrow nothing; the bytes above them go out with the shift, which leaves
    // leading zeros.
    w -= 0x3030303030303030ULL;
    w <<= 8 * (8 - k);
    w = w * 10 + (w >> 8);  // byte pairs 2i: two-digit values
    return (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

constexpr uint64_t kPow10U[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

inline const char* read_number(const char* p, const char* e, double& v, bool& ok) {
    if (e - p < kWindow) return read_number_scalar(p, e, v, ok);
    const Classes c = classify(p);
    const unsigned s = c.sign & 1;
    const unsigned a = static_cast<unsigned>(__builtin_ctz(~(c.digit >> s)));  // integer digits
    const unsigned pos = s + a;
    unsigned b = 0;  // fraction digits
    unsigned end = pos;
    const bool point = (c.dot >> pos) & 1;
    if (point) {
        b = static_cast<unsigned>(__builtin_ctz(~(c.digit >> (pos + 1))));
        end = pos + 1 + b;
    }
    // The byte after the number must be in the window and end it; at most 8 digits a part.
    if (end >= 16 || ((c.special >> end) & 1) || a > 8 || b > 8) return read_number_scalar(p, e, v, ok);
    if (a + b == 0) {
        ok = false;
        return p + end;
    }
    const uint64_t ip = a ? digits_value(load8(p + s), a) : 0;
    const uint64_t fp = b ? digits_value(load8(p + pos + 1), b) : 0;
    const uint64_t m = ip * kPow10U[b] + fp;
    if (m > (uint64_t{1} << 53)) return read_number_scalar(p, e, v, ok);
    double x = static_cast<double>(m);
    if (b) x /= kExactPow10[b];  // both exact: one correctly rounded division
    v = p[0] == '-' ? -x : x;
    ok = true;
    return p + end;
}

// End of an ignored word's number, as scan_number.
inline const char* skip_number(const char* p, const char* e) {
    if (e - p < kWindow) return scan_number(p, e);
    const Classes c = classify(p);
    const uint32_t run = c.digit | c.dot | c.sign;
    const unsigned end = static_cast<unsigned>(__builtin_ctz(~run));
    if (end >= 16 || ((c.special >> end) & 1)) return scan_number(p, e);
    return p + end;
}
#else
inline const char* read_number(const char* p, const char* e, double& v, bool& ok) {
    return read_number_scalar(p, e, v, ok);
}
inline const char* skip_number(const char* p, const char* e) { return scan_number(p, e); }
#endif

// The plain decimal at p ([-] digits [. [digits]] or [-] . digits, 1 to 15 digits, so exact
// below 2^53) ended by a space, tab, carriage return or line feed, as read_number reads it.
// Returns its end, or null for anything else. Stops at the line feed, which must follow.
inline const char* plain_number(const char* p, double& v) {
    const bool neg = *p == '-';
    p += neg;
    uint64_t m = 0;
    const char* const d0 = p;
    unsigned d;
    while ((d = static_cast<unsigned char>(*p) - 48u) < 10) {
        m = m * 10 + d;
        ++p;
    }
    const size_t whole = static_cast<size_t>(p - d0);
    size_t frac = 0;
    if (*p == '.') {
        const char* const f0 = ++p;
        while ((d = static_cast<unsigned char>(*p) - 48u) < 10) {
            m = m * 10 + d;
            ++p;
        }
        frac = static_cast<size_t>(p - f0);
    }
    if (whole + frac - 1 >= 15) return nullptr;  // no digit, or too many for this path
    const char c = *p;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return nullptr;
    double x = static_cast<double>(m);
    if (frac) x /= kExactPow10[frac];  // both exact: one correctly rounded division
    v = neg ? -x : x;
    return p;
}


// Bytes of a move line for move_line: the Param of X, Y, Z, E, I, J and R; F; the blanks that
// scan_words skips; the line feed; the start of a line comment; and everything else, which
// move_line leaves to line().
constexpr uint8_t kMoveIgnored = kParams, kMoveBlank = kParams + 1, kMoveEnd = kParams + 2, kMoveComment = kParams + 3,
                  kMoveOther = kParams + 4;
struct MoveTable {
    uint8_t t[256] = {};
    constexpr void set(char c, uint8_t v) { t[static_cast<unsigned char>(c)] = v; }
    constexpr MoveTable() {
        for (uint8_t& x : t) x = kMoveOther;
        const char params[] = {'X', 'Y', 'Z', 'E', 'I', 'J', 'R'};
        const Param index[] = {kX, kY, kZ, kE, kI, kJ, kR};
        for (int k = 0; k < 7; ++k) set(params[k], index[k]);
        set('F', kMoveIgnored);
        for (char c : {' ', '\t', '\r'}) set(c, kMoveBlank);
        set('\n', kMoveEnd);
        set(';', kMoveComment);
    }
};
constexpr MoveTable kMoveBytes;

inline const char* line_end(const char* p, const char* end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    return nl ? static_cast<const char*>(nl) : end;
}

inline const char* strip_cr(const char* b, const char* e) {
    while (e != b && e[-1] == '\r') --e;
    return e;
}

}  // namespace vesk::gcode_scan
