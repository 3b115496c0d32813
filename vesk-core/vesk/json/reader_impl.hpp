// The reader's cursor: the JSON layer's interface for the core's specialised binders (the
// plan reader's point loop, the artifact's in-place plan, the voxel reader), whose hot
// paths run inline on the same cursor and path state as the reader. A binder reaches it
// through ReaderAccess::cursor; everything else goes through json::Reader alone.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vesk/json/reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesk::json {
namespace detail {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// First byte at or after p that is not JSON whitespace, or end.
inline const char* skip_ws(const char* p, const char* end) {
    if (p < end && static_cast<unsigned char>(*p) > ' ') return p;
    while (p < end && is_ws(static_cast<unsigned char>(*p))) {
        ++p;
        // Pretty text puts long runs of spaces after each line break: skip them in blocks.
#if defined(__SSE2__)
        while (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            __m128i ws = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
            unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
            if (mask) return p + __builtin_ctz(mask);
            p += 16;
        }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        while (end - p >= 8) {
            uint64_t v;
            std::memcpy(&v, p, 8);
            constexpr uint64_t lo7 = 0x7f7f7f7f7f7f7f7fULL, hi = 0x8080808080808080ULL,
                               ones = 0x0101010101010101ULL;
            // 0x80 in every byte of x that is exactly zero.
            auto zero = [&](uint64_t x) { return ~(((x & lo7) + lo7) | x | lo7); };
            uint64_t ws = zero(v ^ (ones * ' ')) | zero(v ^ (ones * '\n')) | zero(v ^ (ones * '\r')) |
                          zero(v ^ (ones * '\t'));
            uint64_t other = ~ws & hi;
            if (other) return p + (__builtin_ctzll(other) >> 3);
            p += 8;
        }
#endif
    }
    return p;
}

// Fast path for an integer literal: true with the value when p holds a plain integer
// literal that fits in i64 and is followed by a non-number character; p then moves past
// it. Otherwise false with p unchanged (the caller takes the general path).
inline bool fast_i64(const char*& p, const char* end, int64_t& out) {
    const char* q = p;
    bool neg = false;
    if (q < end && *q == '-') {
        neg = true;
        ++q;
    }
    if (q >= end || !is_digit(*q)) return false;
    if (*q == '0') {
        ++q;
        if (q < end && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E')) return false;
        out = 0;
        p = q;
        return true;
    }
    uint64_t v = 0;
    const char* stop = q + 18;  // 18 digits never overflow
    if (stop > end) stop = end;
    while (q < stop && is_digit(*q)) v = v * 10 + static_cast<unsigned>(*q++ - '0');
    if (q < end && (is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E')) return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    p = q;
    return true;
}

}  // namespace detail

struct Reader::Impl {
    struct Frame {
        bool is_array = false;
        bool started = false;  // an element or member has been entered
        uint64_t index = 0;    // current element (arrays)
        const char* key = nullptr;  // current member key (objects)
        std::size_t key_len = 0;
        std::string key_buf;  // holds the key when it had escapes
    };

    Reader* owner;
    const char* begin;
    const char* p;
    const char* end;
    int depth = 0;
    Frame frames[kMaxDepth];
    std::string scratch;  // string values with escapes
    // Members that next_key passes over (Reader::pass_over_members), as the offsets just
    // past their colons, ascending; the cursor moves forward with the reader.
    const std::size_t* pass_at = nullptr;
    const std::size_t* pass_end = nullptr;

    Impl(Reader* o, std::string_view text)
        : owner(o), begin(text.data()), p(text.data()), end(text.data() + text.size()) {}

    bool failed() const { return owner->failed_; }

    // Records the first error; `pos` is just past the last character consumed.
    void fail_at(const char* pos, std::string_view message);
    void fail_here(std::string_view message) { fail_at(p, message); }
    // Error at the offending character *p (consumed), or at the end of the text.
    void fail_char(std::string_view message, std::string_view at_eof);

    void ws() { p = detail::skip_ws(p, end); }

    // Consumes the opening bracket at p.
    bool push(bool is_array) {
        if (depth == kMaxDepth) {
            fail_at(p + 1, "recursion limit exceeded");
            return false;
        }
        Frame& f = frames[depth++];
        f.is_array = is_array;
        f.started = false;
        f.index = 0;
        f.key = nullptr;
        f.key_len = 0;
        ++p;
        return true;
    }

    bool next_key(std::string_view& key);
    // With members to pass over (Reader::next_key): passes over the member just entered
    // when it is one of them, and those after it, and tells whether a member remains
    // (then in `key`).
    bool not_passed_over(std::string_view& key);
    bool next_element();

    // Parses the string starting at the quote at p. Escaped contents go to `buf`.
    bool parse_string(std::string_view& out, std::string& buf);

    struct Number {
        const char* start;
        const char* stop;
        uint64_t mag;  // valid when is_int && !overflow
        bool neg;
        bool is_int;
        bool overflow;  // integer literal beyond 64 bits
    };
    // Scans the number at p (which is '-' or a digit); false after reporting a syntax error.
    bool scan_number(Number& n);
    // Correctly rounded value of a scanned number; false after "number out of range".
    bool number_value(const Number& n, double& out);

    bool read_int(bool is_signed, uint64_t max, std::string_view expected, int64_t& s, uint64_t& u);

    // Fast path for an integer literal (detail::fast_i64 at the cursor).
    bool try_fast_i64(int64_t& out) { return detail::fast_i64(p, end, out); }

    std::string path() const;
};

struct ReaderAccess {
    using Cursor = Reader::Impl;
    static Cursor& cursor(Reader& r) noexcept { return *r.impl_; }
};

}  // namespace vesk::json
