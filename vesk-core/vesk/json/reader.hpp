// Strict pull reader for JSON text, binding records in one pass without a document tree.
//
// The reader keeps the first error only; after it every call returns false/End at once,
// so binding code can test failed() at its leisure. The error message names the problem,
// the line and column (1-based, of the last character consumed) and, when inside the
// document, the place as a path: "... at line 4 column 19 (layers[0].z_um)".
// The path is kept automatically by begin_*/next_key/next_element, so callers never
// push or pop anything.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/support/result.hpp"

namespace vesk::json {

inline constexpr int kMaxDepth = 128;

// Longest piece of input, in bytes, that a message quotes.
inline constexpr std::size_t kQuoteLimit = 64;

// Appends s, or when it is longer than kQuoteLimit its first bytes up to a UTF-8
// character boundary followed by "...": what a message quotes of the input, so that a
// message stays short whatever the input holds.
void append_excerpt(std::string& out, std::string_view s);

class Reader {
public:
    enum class Kind : uint8_t { Object, Array, String, Number, Bool, Null, End, Invalid };

    explicit Reader(std::string_view text);
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    // Kind of the next value, after skipping whitespace; consumes nothing else.
    // End at the end of the text, Invalid for a character that cannot start a value.
    Kind peek();

    // Containers. `expected` names what the caller wanted, for the invalid-type message
    // ("invalid type: sequence, expected struct Point"). begin_* fails on any other kind
    // and enforces the nesting limit ("recursion limit exceeded").
    bool begin_object(std::string_view expected);
    // Next member of the current object: true with `key` set (valid until the next call
    // into the reader); false once the closing brace is consumed or on error.
    bool next_key(std::string_view& key);
    bool begin_array(std::string_view expected);
    // True when another element follows (its value is next); false once the closing
    // bracket is consumed or on error.
    bool next_element();

    // Scalars. Integers accept only integer literals (no fraction, no exponent):
    // "invalid type: floating point `200.0`, expected i64";
    // out of range: "invalid value: integer `-1`, expected u64".
    bool read_i64(int64_t& out);
    bool read_u64(uint64_t& out);
    // Unsigned within [0, max]; `expected` names the type for messages ("u16", "u32").
    bool read_uint(uint64_t& out, uint64_t max, std::string_view expected);
    // Any JSON number, correctly rounded; magnitudes beyond double: "number out of range".
    bool read_f64(double& out);
    // A number, or null which leaves `out` empty.
    bool read_opt_f64(std::optional<double>& out);
    bool read_bool(bool& out);
    bool read_null();
    // String contents with escapes resolved; valid until the next call into the reader.
    bool read_string(std::string_view& out);
    // Any value (depth-limited).
    bool skip_value();
    // Only whitespace may remain: else "trailing characters".
    bool finish();

    // Record the first error at the current position. Messages quote at most a short
    // excerpt of the input (see append_excerpt).
    void fail(std::string_view message);
    void fail_missing_field(std::string_view field);     // missing field `x`
    void fail_duplicate_field(std::string_view field);   // duplicate field `x`
    // unknown variant `travel`, expected one of `Travel`, `Extrude`
    void fail_unknown_variant(std::string_view got, std::initializer_list<std::string_view> names);
    // invalid length 3, expected struct Point with 2 elements
    void fail_invalid_length(std::size_t got, std::string_view expected);
    // invalid type: <kind of next value>, expected <expected> (does not consume)
    void fail_invalid_type(std::string_view expected);

    // Members whose colon ends just before one of these byte offsets of the text
    // (ascending) are passed over by next_key as if they were absent. The versioned artifact reads its
    // embedded plan in place this way, keeping the last value of a repeated key. The
    // offsets must stay alive while the reader is used; the text around them must be valid.
    void pass_over_members(const std::size_t* offsets, std::size_t n) noexcept;

    bool failed() const noexcept { return failed_; }
    const std::string& error_message() const noexcept { return error_; }
    Error take_error() { return Error{std::move(error_)}; }

private:
    struct Impl;
    // The core's specialised binders reach the cursor through this (vesk/json/reader_impl.hpp).
    friend struct ReaderAccess;
    std::unique_ptr<Impl> impl_;
    bool failed_ = false;
    std::string error_;
};

}  // namespace vesk::json
