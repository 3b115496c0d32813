/*
 * Reads JSON text strictly in one forward pass, with a cursor that callers drive by asking for the
 * next key, element or value. Opening an object or array pushes a frame; next_key and next_element
 * then return true with the cursor before a value, or pop the frame at its closing bracket and
 * return false. The caller must consume or skip each value before asking for the next. The first
 * error is kept with its line, column and path, and later reads return false at once, so false
 * from next_key or next_element means either the end or a failure. Strings without escapes are
 * views into the text; the others are decoded into a buffer.
 */
#include "vesk/json/reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "vesk/json/number.hpp"
#include "vesk/json/reader_impl.hpp"

namespace vesk::json {

using detail::is_digit;

namespace {

// Cuts at a UTF-8 character boundary.
std::string_view excerpt(std::string_view s, bool& cut) {
    cut = s.size() > kQuoteLimit;
    if (!cut) return s;
    // s is longer than the limit, so s[n] exists. While it is a continuation byte the cut moves
    // back, and a character that straddles the limit is dropped whole.
    std::size_t n = kQuoteLimit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

void append_quoted(std::string& out, std::string_view s) {
    bool cut;
    std::string_view e = excerpt(s, cut);
    out += '"';
    for (char c : e) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    static const char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (u >= 16) out += hex[u >> 4];
                    out += hex[u & 15];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    if (cut) out += "...";
    out += '"';
}

void append_literal(std::string& out, std::string_view s) { append_excerpt(out, s); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; the checks in parse_string ensure
// both. For example 0xE9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void append_excerpt(std::string& out, std::string_view s) {
    bool cut;
    out += excerpt(s, cut);
    if (cut) out += "...";
}

// ---- Impl -------------------------------------------------------------------------------

void Reader::Impl::fail_at(const char* pos, std::string_view message) {
    // The first failure wins, so a caller that reports an error of its own after a false result
    // cannot replace the cause. Line and column are found here by scanning again from the
    // beginning, which leaves successful reads free of that bookkeeping.
    Reader& r = *owner;
    if (r.failed_) return;
    r.failed_ = true;
    if (pos > end) pos = end;
    if (pos < begin) pos = begin;
    std::size_t line = 1;
    const char* line_start = begin;
    for (const char* q = begin; q < pos;) {
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(pos - q));
        if (!nl) break;
        ++line;
        q = static_cast<const char*>(nl) + 1;
        line_start = q;
    }
    // Callers usually pass the position one past the offending byte, so counting the characters
    // before pos gives a column that starts at 1. UTF-8 continuation bytes are not counted. If the
    // offending byte is itself a newline, the result is the next line at column 0.
    std::size_t column = 0;
    for (const char* q = line_start; q < pos; ++q)
        column += (static_cast<unsigned char>(*q) & 0xC0) != 0x80;
    std::string& e = r.error_;
    e.assign(message);
    e += " at line ";
    e += std::to_string(line);
    e += " column ";
    e += std::to_string(column);
    std::string where = path();
    if (!where.empty()) {
        e += " (";
        e += where;
        e += ')';
    }
}

// The end of the text has its own message, because there is no character to point past.
void Reader::Impl::fail_char(std::string_view message, std::string_view at_eof) {
    if (p >= end)
        fail_at(end, at_eof);
    else
        fail_at(p + 1, message);
}

// Joins the open frames from the outside in: an object at key layers, an array at index 2 and an
// object at key cells give layers[2].cells. It stops at a container whose first key or element has
// not been reached. Long keys are shortened as in other messages.
std::string Reader::Impl::path() const {
    std::string out;
    for (int d = 0; d < depth; ++d) {
        const Frame& f = frames[d];
        if (f.is_array) {
            if (!f.started) break;
            out += '[';
            out += std::to_string(f.index);
            out += ']';
        } else {
            if (!f.key) break;
            if (!out.empty()) out += '.';
            append_literal(out, std::string_view(f.key, f.key_len));
        }
    }
    return out;
}

// Needs the opening quote at p. The first loop hunts for the closing quote and, if no backslash
// comes first, returns a view into the text and leaves buf untouched. Otherwise the second loop
// decodes into buf, and out is then valid just as long as buf is left alone. The cursor moves on
// success alone, so a failed string leaves p at its quote.
bool Reader::Impl::parse_string(std::string_view& out, std::string& buf) {
    const char* q = p + 1;
    const char* s = q;
    for (;;) {
        if (q == end) {
            fail_at(end, "EOF while parsing a string");
            return false;
        }
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') {
            out = std::string_view(s, static_cast<std::size_t>(q - s));
            p = q + 1;
            return true;
        }
        if (c == '\\') break;
        if (c < 0x20) {
            fail_at(q + 1, "control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        ++q;
    }
    // The part already scanned holds no escapes and is copied as it stands; decoding goes on from
    // the backslash at q.
    buf.assign(s, q);
    for (;;) {
        if (q == end) {
            fail_at(end, "EOF while parsing a string");
            return false;
        }
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') break;
        if (c < 0x20) {
            fail_at(q + 1, "control character (\\u0000-\\u001F) found while parsing a string");
            return false;
        }
        if (c != '\\') {
            // The byte at q has already passed the tests above, so the run holds at least one byte
            // and the outer loop advances.
            const char* run = q;
            while (q < end && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
            buf.append(run, q);
            continue;
        }
        ++q;
        if (q == end) {
            fail_at(end, "EOF while parsing a string");
            return false;
        }
        char e = *q++;
        switch (e) {
            case '"': buf += '"'; break;
            case '\\': buf += '\\'; break;
            case '/': buf += '/'; break;
            case 'b': buf += '\b'; break;
            case 'f': buf += '\f'; break;
            case 'n': buf += '\n'; break;
            case 'r': buf += '\r'; break;
            case 't': buf += '\t'; break;
            case 'u': {
                auto hex4 = [&](uint32_t& v) {
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        if (q == end) {
                            fail_at(end, "EOF while parsing a string");
                            return false;
                        }
                        int h = hex_value(*q);
                        if (h < 0) {
                            fail_at(q + 1, "invalid escape");
                            return false;
                        }
                        v = v * 16 + static_cast<uint32_t>(h);
                        ++q;
                    }
                    return true;
                };
                uint32_t cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end - q < 2 || q[0] != '\\' || q[1] != 'u') {
                        fail_at(q, "unexpected end of hex escape");
                        return false;
                    }
                    q += 2;
                    uint32_t lo;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        fail_at(q, "lone leading surrogate in hex escape");
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail_at(q, "lone trailing surrogate in hex escape");
                    return false;
                }
                append_utf8(buf, cp);
                break;
            }
            default:
                fail_at(q, "invalid escape");
                return false;
        }
    }
    out = buf;
    p = q + 1;
    return true;
}

// Checks the JSON number grammar and records where the number starts and stops, without converting
// it to a double. p must be before end, since the first byte is read without a test. mag holds the
// integer part alone, so it is the number's magnitude just when is_int is set and overflow is not.
// The cursor moves once the whole number has been accepted.
bool Reader::Impl::scan_number(Number& n) {
    const char* q = p;
    n.start = q;
    n.neg = false;
    n.is_int = true;
    n.overflow = false;
    n.mag = 0;
    if (*q == '-') {
        n.neg = true;
        ++q;
    }
    if (q == end) {
        fail_at(end, "EOF while parsing a value");
        return false;
    }
    if (*q == '0') {
        // A leading zero must stand alone before the point or exponent: 0.5 passes and 01 is an
        // error.
        ++q;
        if (q < end && is_digit(*q)) {
            fail_at(q + 1, "invalid number");
            return false;
        }
    } else if (is_digit(*q)) {
        uint64_t m = 0;
        while (q < end && is_digit(*q)) {
            unsigned d = static_cast<unsigned>(*q - '0');
            if (!n.overflow) {
                // Tests before multiplying, so m never wraps. With m = 1844674407370955161 a final
                // 5 still fits, giving the 64-bit maximum, and a final 6 sets overflow. The scan
                // continues after an overflow so that stop still covers the whole literal.
                if (m > (std::numeric_limits<uint64_t>::max() - d) / 10)
                    n.overflow = true;
                else
                    m = m * 10 + d;
            }
            ++q;
        }
        n.mag = m;
    } else {
        fail_at(q + 1, "invalid number");
        return false;
    }
    if (q < end && *q == '.') {
        n.is_int = false;
        ++q;
        if (q == end) {
            fail_at(end, "EOF while parsing a value");
            return false;
        }
        if (!is_digit(*q)) {
            fail_at(q + 1, "invalid number");
            return false;
        }
        while (q < end && is_digit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        n.is_int = false;
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q == end) {
            fail_at(end, "EOF while parsing a value");
            return false;
        }
        if (!is_digit(*q)) {
            fail_at(q + 1, "invalid number");
            return false;
        }
        while (q < end && is_digit(*q)) ++q;
    }
    n.stop = q;
    p = q;
    return true;
}

bool Reader::Impl::number_value(const Number& n, double& out) {
    // Integers up to 2^53 are exact as doubles and skip the decimal parser. The sign is applied to
    // the double, so -0 yields negative zero.
    if (n.is_int && !n.overflow && n.mag <= (uint64_t{1} << 53)) {
        double v = static_cast<double>(n.mag);
        out = n.neg ? -v : v;
        return true;
    }
    // A number too large for a double, such as 1e400, parses to infinity and is refused here.
    // Underflow is accepted: 1e-400 reads as zero.
    double v;
    if (!parse_decimal(std::string_view(n.start, static_cast<std::size_t>(n.stop - n.start)), v) ||
        std::isinf(v)) {
        fail_at(n.stop, "number out of range");
        return false;
    }
    out = v;
    return true;
}

// Serves the signed and unsigned readers: is_signed decides whether s or u is written, and the
// other is left untouched. max bounds unsigned values and plays no part in a signed read.
bool Reader::Impl::read_int(bool is_signed, uint64_t max, std::string_view expected, int64_t& s,
                            uint64_t& u) {
    if (failed()) return false;
    ws();
    if (p == end) {
        fail_at(end, "EOF while parsing a value");
        return false;
    }
    if (*p != '-' && !is_digit(*p)) {
        owner->fail_invalid_type(expected);
        return false;
    }
    Number n;
    if (!scan_number(n)) return false;
    // A point or exponent makes the number a float even when its value is whole, so 1e3 is
    // refused. The message prints the parsed value, here 1000.0, instead of the source text.
    if (!n.is_int) {
        double v;
        if (!number_value(n, v)) return false;
        std::string m = "invalid type: floating point `";
        append_f64(m, v);
        m += "`, expected ";
        m += expected;
        fail_here(m);
        return false;
    }
    // The magnitude of INT64_MIN is 2^63, one more than that of INT64_MAX, so negative values get
    // a bound that includes it. Unsigned reads accept -0 but no other negative number.
    constexpr uint64_t kMinMag = uint64_t{1} << 63;
    bool ok;
    if (n.overflow)
        ok = false;
    else if (is_signed)
        ok = n.neg ? n.mag <= kMinMag : n.mag < kMinMag;
    else
        ok = n.neg ? n.mag == 0 : n.mag <= max;
    if (!ok) {
        std::string m = "invalid value: integer `";
        append_literal(m, std::string_view(n.start, static_cast<std::size_t>(n.stop - n.start)));
        m += "`, expected ";
        m += expected;
        fail_here(m);
        return false;
    }
    // The negation is done in unsigned arithmetic, since 2^63 has no positive int64_t to negate.
    if (is_signed)
        s = n.neg ? static_cast<int64_t>(uint64_t{0} - n.mag) : static_cast<int64_t>(n.mag);
    else
        u = n.mag;
    return true;
}

// Called right after next_key has read a key, with the cursor just past its colon. The pending
// offsets name such positions, counted from the start of the text, and must be in ascending order
// because pass_at moves forward only.
bool Reader::Impl::not_passed_over(std::string_view& key) {
    for (;;) {
        // Offsets inside values skipped meanwhile are behind the cursor now.
        const auto at = static_cast<std::size_t>(p - begin);
        while (pass_at != pass_end && *pass_at < at) ++pass_at;
        if (pass_at == pass_end || *pass_at != at) return true;
        // A member to pass over: its value is valid text; skip it and take the next.
        ++pass_at;
        // next_key here is the Impl one, so nothing recurses. The new key goes through the same
        // test on the next turn, which handles neighbouring members that are both passed over.
        // False means an error or the end of the object, as it does for next_key.
        if (!owner->skip_value() || !next_key(key)) return false;
    }
}

bool Reader::Impl::next_key(std::string_view& key) {
    if (failed()) return false;
    if (depth == 0 || frames[depth - 1].is_array) {
        fail_here("internal error: member expected outside an object");
        return false;
    }
    Frame& f = frames[depth - 1];
    ws();
    if (p == end) {
        fail_at(end, "EOF while parsing an object");
        return false;
    }
    // The first member needs no comma before it, so `{}` ends here and started is set just once a
    // member is expected. Later calls require a comma or the closing brace.
    if (!f.started) {
        if (*p == '}') {
            ++p;
            --depth;
            return false;
        }
        f.started = true;
    } else {
        if (*p == '}') {
            ++p;
            --depth;
            return false;
        }
        if (*p != ',') {
            fail_at(p + 1, "expected `,` or `}`");
            return false;
        }
        ++p;
        ws();
        if (p == end) {
            fail_at(end, "EOF while parsing a value");
            return false;
        }
        // A brace straight after a comma gets its own message; otherwise it would be reported as a
        // key that is not a string.
        if (*p == '}') {
            fail_at(p + 1, "trailing comma");
            return false;
        }
    }
    if (*p != '"') {
        fail_at(p + 1, "key must be a string");
        return false;
    }
    std::string_view k;
    // Escaped keys land in key_buf; the previous key stays valid for the path until then.
    std::string tmp;
    if (!parse_string(k, tmp)) return false;
    // A key without escapes already points into the text and needs no copy. A decoded one lives in
    // the local tmp, so it moves into the frame and k is pointed at its new home; a short string's
    // characters can change address when moved, which would leave the old view dangling.
    if (!tmp.empty() || (k.data() != nullptr && (k.data() < begin || k.data() >= end))) {
        f.key_buf = std::move(tmp);
        k = f.key_buf;
    }
    f.key = k.data();
    f.key_len = k.size();
    ws();
    if (p == end) {
        fail_at(end, "EOF while parsing an object");
        return false;
    }
    if (*p != ':') {
        fail_at(p + 1, "expected `:`");
        return false;
    }
    // Whitespace after the colon is left unread, because this exact position is what
    // not_passed_over compares with the offsets.
    ++p;
    key = k;
    return true;
}

bool Reader::Impl::next_element() {
    if (failed()) return false;
    if (depth == 0 || !frames[depth - 1].is_array) {
        fail_here("internal error: element expected outside an array");
        return false;
    }
    Frame& f = frames[depth - 1];
    ws();
    if (p == end) {
        fail_at(end, "EOF while parsing a list");
        return false;
    }
    // Covers both the empty array and the end after an element. A bracket that follows a comma is
    // caught separately below.
    if (*p == ']') {
        ++p;
        --depth;
        return false;
    }
    if (!f.started) {
        f.started = true;
        f.index = 0;
        return true;
    }
    if (*p != ',') {
        fail_at(p + 1, "expected `,` or `]`");
        return false;
    }
    ++p;
    ws();
    if (p == end) {
        fail_at(end, "EOF while parsing a value");
        return false;
    }
    if (*p == ']') {
        fail_at(p + 1, "trailing comma");
        return false;
    }
    // The index rises once the comma and what follows it have been checked, so the trailing comma
    // in `[1,]` is reported under the path [0].
    ++f.index;
    return true;
}

// ---- Reader -----------------------------------------------------------------------------

Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(this, text)) {}
// Defined here because std::unique_ptr needs the complete Impl type to delete it.
Reader::~Reader() = default;

// Judges by the first byte after whitespace and consumes no value, so Bool is returned for any
// text starting with t or f; the read that follows checks the rest. Invalid means either an
// earlier failure or a byte that starts no value, and peek itself records no error.
Reader::Kind Reader::peek() {
    if (failed_) return Kind::Invalid;
    Impl& I = *impl_;
    I.ws();
    if (I.p == I.end) return Kind::End;
    switch (*I.p) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        case '-': return Kind::Number;
        default: return is_digit(*I.p) ? Kind::Number : Kind::Invalid;
    }
}

bool Reader::begin_object(std::string_view expected) {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p < I.end && *I.p == '{') return I.push(false);
    fail_invalid_type(expected);
    return false;
}

bool Reader::begin_array(std::string_view expected) {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p < I.end && *I.p == '[') return I.push(true);
    fail_invalid_type(expected);
    return false;
}

bool Reader::next_key(std::string_view& key) {
    // Members to pass over concern the binders only: skip_value, which walks the members
    // of what it skips through Impl::next_key, needs no test.
    if (!impl_->next_key(key)) return false;
    // With no offsets pending the two pointers are equal, and a key costs just this comparison.
    return impl_->pass_at == impl_->pass_end || impl_->not_passed_over(key);
}
bool Reader::next_element() { return impl_->next_element(); }

bool Reader::read_i64(int64_t& out) {
    uint64_t u;
    return impl_->read_int(true, 0, "i64", out, u);
}

bool Reader::read_u64(uint64_t& out) {
    int64_t s;
    return impl_->read_int(false, std::numeric_limits<uint64_t>::max(), "u64", s, out);
}

bool Reader::read_uint(uint64_t& out, uint64_t max, std::string_view expected) {
    int64_t s;
    return impl_->read_int(false, max, expected, s, out);
}

bool Reader::read_f64(double& out) {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p == I.end) {
        I.fail_at(I.end, "EOF while parsing a value");
        return false;
    }
    if (*I.p != '-' && !is_digit(*I.p)) {
        fail_invalid_type("f64");
        return false;
    }
    Impl::Number n;
    return I.scan_number(n) && I.number_value(n, out);
}

// null clears out and anything else must be a number. On failure out keeps its previous value.
bool Reader::read_opt_f64(std::optional<double>& out) {
    if (failed_) return false;
    if (peek() == Kind::Null) {
        if (!read_null()) return false;
        out.reset();
        return true;
    }
    double v;
    if (!read_f64(v)) return false;
    out = v;
    return true;
}

namespace {
// Compares letter by letter so that the error points at the first wrong one: `trux` fails at its
// fourth character, while `tru` at the end of the text reports the end. What follows a complete
// word is not examined, so the x in `truex` is left for the next call to refuse.
bool read_literal(ReaderAccess::Cursor& I, std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (I.p + k >= I.end) {
            I.fail_at(I.end, "EOF while parsing a value");
            return false;
        }
        if (I.p[k] != word[k]) {
            I.fail_at(I.p + k + 1, "expected ident");
            return false;
        }
    }
    I.p += word.size();
    return true;
}
}  // namespace

bool Reader::read_bool(bool& out) {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p < I.end && *I.p == 't') {
        if (!read_literal(I, "true")) return false;
        out = true;
        return true;
    }
    if (I.p < I.end && *I.p == 'f') {
        if (!read_literal(I, "false")) return false;
        out = false;
        return true;
    }
    fail_invalid_type("a boolean");
    return false;
}

bool Reader::read_null() {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p < I.end && *I.p == 'n') return read_literal(I, "null");
    fail_invalid_type("null");
    return false;
}

bool Reader::read_string(std::string_view& out) {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p < I.end && *I.p == '"') {
        // A string with escapes is returned as a view into scratch. Later calls that parse a
        // string value, skip_value included, reuse that buffer, so the caller must use or copy the
        // result before then.
        I.scratch.clear();
        return I.parse_string(out, I.scratch);
    }
    fail_invalid_type("a string");
    return false;
}

bool Reader::skip_value() {
    if (failed_) return false;
    Impl& I = *impl_;
    // Nested values are walked with the reader's own frames instead of recursion. The skipped
    // value is complete when depth is back at this level.
    const int base = I.depth;
    for (;;) {
        I.ws();
        if (I.p == I.end) {
            I.fail_at(I.end, "EOF while parsing a value");
            return false;
        }
        switch (*I.p) {
            case '{':
                if (!I.push(false)) return false;
                break;
            case '[':
                if (!I.push(true)) return false;
                break;
            case '"': {
                std::string_view s;
                I.scratch.clear();
                if (!I.parse_string(s, I.scratch)) return false;
                break;
            }
            case 't':
                if (!read_literal(I, "true")) return false;
                break;
            case 'f':
                if (!read_literal(I, "false")) return false;
                break;
            case 'n':
                if (!read_literal(I, "null")) return false;
                break;
            default:
                if (*I.p == '-' || is_digit(*I.p)) {
                    // Numbers are checked for grammar but not converted, so 1e999 can be skipped
                    // although read_f64 refuses it.
                    Impl::Number n;
                    if (!I.scan_number(n)) return false;
                } else {
                    I.fail_at(I.p + 1, "expected value");
                    return false;
                }
        }
        // Move to the next value still inside the skipped one, or finish.
        for (;;) {
            // A scalar at the starting depth ends the skip at once. Inside a container, its next
            // member is requested, and a closing bracket pops a level so that the loop asks the
            // parent instead. For `[[1],2]` the depth goes 1, 2, back to 1 after the inner
            // bracket, then to 0 after the outer one.
            if (I.depth == base) return true;
            bool more;
            if (I.frames[I.depth - 1].is_array) {
                more = I.next_element();
            } else {
                std::string_view k;
                more = I.next_key(k);
            }
            if (more) break;
            // Without a failure, false means that the container has closed, and the loop checks
            // the depth again.
            if (failed_) return false;
        }
    }
}

// To be called after the top-level value. The readers stop right behind the value they take, so
// the extra text in `1 2` is refused here.
bool Reader::finish() {
    if (failed_) return false;
    Impl& I = *impl_;
    I.ws();
    if (I.p != I.end) {
        I.fail_at(I.p + 1, "trailing characters");
        return false;
    }
    return true;
}

// The offsets are borrowed, not copied: the array must stay alive and unchanged while keys are
// being read. Passing n = 0 turns the filter off.
void Reader::pass_over_members(const std::size_t* offsets, std::size_t n) noexcept {
    impl_->pass_at = offsets;
    impl_->pass_end = offsets + n;
}

void Reader::fail(std::string_view message) { impl_->fail_here(message); }

void Reader::fail_missing_field(std::string_view field) {
    std::string m = "missing field `";
    m += field;
    m += '`';
    fail(m);
}

void Reader::fail_duplicate_field(std::string_view field) {
    std::string m = "duplicate field `";
    // The field name goes through append_excerpt, so a long one is shortened in the message.
    append_excerpt(m, field);
    m += '`';
    fail(m);
}

void Reader::fail_unknown_variant(std::string_view got, std::initializer_list<std::string_view> names) {
    std::string m = "unknown variant `";
    append_literal(m, got);
    m += "`, expected ";
    if (names.size() == 0) {
        m += "nothing (there are no variants)";
    } else {
        // Two names a and b read "expected one of `a`, `b`", while a single name reads "expected
        // `a`".
        if (names.size() > 1) m += "one of ";
        bool first = true;
        for (std::string_view n : names) {
            if (!first) m += ", ";
            first = false;
            m += '`';
            m += n;
            m += '`';
        }
    }
    fail(m);
}

void Reader::fail_invalid_length(std::size_t got, std::string_view expected) {
    std::string m = "invalid length ";
    m += std::to_string(got);
    m += ", expected ";
    m += expected;
    fail(m);
}

// Reads the offending value in order to describe it, so the cursor ends up behind it. A value that
// is itself malformed, such as `tru`, is reported with its own syntax error, recorded by the
// helper that scanned it, and the type message is dropped.
void Reader::fail_invalid_type(std::string_view expected) {
    if (failed_) return;
    Impl& I = *impl_;
    I.ws();
    if (I.p == I.end) {
        I.fail_at(I.end, "EOF while parsing a value");
        return;
    }
    std::string m = "invalid type: ";
    switch (*I.p) {
        case '{':
            // Just the opening bracket is stepped over. No frame is pushed, because reading ends
            // with the failure recorded below.
            ++I.p;
            m += "map";
            break;
        case '[':
            ++I.p;
            m += "sequence";
            break;
        case '"': {
            std::string_view s;
            I.scratch.clear();
            if (!I.parse_string(s, I.scratch)) return;
            m += "string ";
            append_quoted(m, s);
            break;
        }
        case 't':
            if (!read_literal(I, "true")) return;
            m += "boolean `true`";
            break;
        case 'f':
            if (!read_literal(I, "false")) return;
            m += "boolean `false`";
            break;
        case 'n':
            if (!read_literal(I, "null")) return;
            m += "null";
            break;
        default:
            if (*I.p == '-' || is_digit(*I.p)) {
                Impl::Number n;
                if (!I.scan_number(n)) return;
                // Integers are quoted as written, which works for those too large for 64 bits as
                // well. Floats are shown by value, so 1e2 appears as 100.0, and one beyond the
                // range of a double reports that error instead.
                if (n.is_int) {
                    m += "integer `";
                    append_literal(m, std::string_view(n.start, static_cast<std::size_t>(n.stop - n.start)));
                    m += '`';
                } else {
                    double v;
                    if (!I.number_value(n, v)) return;
                    m += "floating point `";
                    append_f64(m, v);
                    m += '`';
                }
            } else {
                I.fail_at(I.p + 1, "expected value");
                return;
            }
    }
    m += ", expected ";
    m += expected;
    I.fail_here(m);
}

}  // namespace vesk::json
