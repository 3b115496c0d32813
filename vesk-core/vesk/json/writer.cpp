#include "vesk/json/writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "vesk/json/number.hpp"
#include "vesk/support/prefault.hpp"

namespace vesk::json {

namespace {

// A line break and the indentation of up to kMaxBlock levels, plus room for the block
// copies below to run past the end.
constexpr std::size_t kBlockSpaces = 256, kOver = 32;
constexpr auto kIndent = [] {
    std::array<char, 1 + kBlockSpaces + kOver> a{};
    a[0] = '\n';
    for (std::size_t k = 1; k < a.size(); ++k) a[k] = ' ';
    return a;
}();

// Largest indentation written in one piece; deeper levels take a loop.
constexpr std::size_t kMaxBlock = kBlockSpaces / 2;

// Line break and indentation for `depth` levels at o (room: 1 + 2 * depth + kOver).
inline char* newline_indent(char* o, std::size_t depth) {
    std::size_t n = 1 + 2 * depth;
    if (depth <= kMaxBlock) {
        for (std::size_t k = 0; k < n; k += kOver) std::memcpy(o + k, kIndent.data() + k, kOver);
        return o + n;
    }
    *o++ = '\n';
    std::memset(o, ' ', n - 1);
    return o + n - 1;
}

inline std::size_t indent_room(std::size_t depth) { return 2 + 2 * depth + kOver; }

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Quoted and escaped at o (room: 2 + 6 * size).
char* write_escaped(char* o, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    *o++ = '"';
    std::size_t run = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (!needs_escape(c)) continue;
        std::memcpy(o, s.data() + run, k - run);
        o += k - run;
        run = k + 1;
        *o++ = '\\';
        switch (c) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case '\n': *o++ = 'n'; break;
            case '\r': *o++ = 'r'; break;
            case '\t': *o++ = 't'; break;
            case '\b': *o++ = 'b'; break;
            case '\f': *o++ = 'f'; break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 15];
        }
    }
    std::memcpy(o, s.data() + run, s.size() - run);
    o += s.size() - run;
    *o++ = '"';
    return o;
}

}  // namespace

Writer::Writer() : Writer(128) {}

Writer::Writer(std::size_t reserve) { out_.reserve(reserve); }

Writer::Writer(std::string&& storage) : out_(std::move(storage)) {
    out_.clear();
    out_.reserve(128);
}

void Writer::grow(std::size_t n) {
    // The string's size runs ahead of the text by a step that follows what was written
    // since the last step (twice that, so that an uninterrupted text doubles it), never
    // more than the text itself: growing by the whole buffer instead would zero-fill the
    // entire text again after every trim(), which text() and raw_value() do, and a writer
    // handed out between small appends would cost the square of its length. The memory
    // under it, when it runs out, at least doubles whatever the step.
    const std::size_t since = len_ > grown_at_ ? len_ - grown_at_ : 0;
    std::size_t step = std::min(2 * since, len_);
    if (step < n) step = n;
    if (step < 128) step = 128;
    const std::size_t size = len_ + step;
    grown_at_ = len_;
    if (size <= out_.capacity()) {
        out_.resize(size);
        return;
    }
    const std::size_t capacity = std::max(size, 2 * out_.capacity());
    if (capacity < memory::kPrefaultBytes) {
        out_.reserve(capacity);
        out_.resize(size);
        return;
    }
    // A large step: fresh memory, faulted in by the pool, then the text moved over.
    std::string next;
    next.reserve(capacity);
    memory::prefault(next.data(), capacity);
    next.append(out_.data(), len_);
    next.resize(size);
    out_.swap(next);
}

// Separator, line break and indentation before a value (room: indent_room(depth + 1)).
char* Writer::before_value(char* o) {
    if (after_key_) {
        after_key_ = false;
        return o;
    }
    if (has_items_.empty()) return o;  // the document's single top-level value
    if (has_items_.back()) *o++ = ',';
    has_items_.back() = 1;
    return newline_indent(o, has_items_.size());
}

std::string& Writer::raw_value(std::size_t& depth) {
    char* o = room(indent_room(has_items_.size()));
    len_ = static_cast<std::size_t>(before_value(o) - out_.data());
    trim();
    depth = has_items_.size();
    return out_;
}

void Writer::scalar(std::string_view text) {
    char* o = before_value(room(indent_room(has_items_.size()) + text.size()));
    std::memcpy(o, text.data(), text.size());
    len_ = static_cast<std::size_t>(o + text.size() - out_.data());
}

void Writer::begin_object() {
    char* o = before_value(room(indent_room(has_items_.size()) + 1));
    *o++ = '{';
    len_ = static_cast<std::size_t>(o - out_.data());
    has_items_.push_back(0);
}

void Writer::begin_array() {
    char* o = before_value(room(indent_room(has_items_.size()) + 1));
    *o++ = '[';
    len_ = static_cast<std::size_t>(o - out_.data());
    has_items_.push_back(0);
}

void Writer::end_object() {
    bool had = has_items_.back();
    has_items_.pop_back();
    char* o = room(indent_room(has_items_.size()) + 1);
    if (had) o = newline_indent(o, has_items_.size());
    *o++ = '}';
    len_ = static_cast<std::size_t>(o - out_.data());
}

void Writer::end_array() {
    bool had = has_items_.back();
    has_items_.pop_back();
    char* o = room(indent_room(has_items_.size()) + 1);
    if (had) o = newline_indent(o, has_items_.size());
    *o++ = ']';
    len_ = static_cast<std::size_t>(o - out_.data());
}

void Writer::key(std::string_view k) {
    char* o = room(1 + indent_room(has_items_.size()) + 4 + 6 * k.size());
    if (has_items_.back()) *o++ = ',';
    has_items_.back() = 1;
    o = newline_indent(o, has_items_.size());
    o = write_escaped(o, k);
    *o++ = ':';
    *o++ = ' ';
    len_ = static_cast<std::size_t>(o - out_.data());
    after_key_ = true;
}

void Writer::i64(int64_t v) {
    char* o = before_value(room(indent_room(has_items_.size()) + 20));
    len_ = static_cast<std::size_t>(write_i64(o, v) - out_.data());
}

void Writer::u64(uint64_t v) {
    char* o = before_value(room(indent_room(has_items_.size()) + 20));
    len_ = static_cast<std::size_t>(write_u64(o, v) - out_.data());
}

void Writer::f64(double v) {
    char* o = before_value(room(indent_room(has_items_.size()) + kMaxF64Chars));
    len_ = static_cast<std::size_t>(write_f64(o, v) - out_.data());
}

void Writer::opt_f64(const std::optional<double>& v) {
    if (v)
        f64(*v);
    else
        null();
}

void Writer::boolean(bool v) { scalar(v ? std::string_view("true") : std::string_view("false")); }

void Writer::null() { scalar("null"); }

void Writer::string(std::string_view s) {
    char* o = before_value(room(indent_room(has_items_.size()) + 2 + 6 * s.size()));
    len_ = static_cast<std::size_t>(write_escaped(o, s) - out_.data());
}

}  // namespace vesk::json
