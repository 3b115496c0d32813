#include "vesk/json/writer.hpp"

#include <array>

#include "vesk/json/number.hpp"

namespace vesk::json {

namespace {
constexpr std::size_t kSpaces = 256;
void append_escaped(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, k - run);
        run = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(u, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// A line break followed by kSpaces spaces: indentation is one append from here.
constexpr auto kIndent = [] {
    std::array<char, kSpaces + 1> a{};
    a[0] = '\n';
    for (std::size_t k = 1; k <= kSpaces; ++k) a[k] = ' ';
    return a;
}();
}  // namespace

Writer::Writer() : Writer(128) {}

Writer::Writer(std::size_t reserve) { out_.reserve(reserve); }

void Writer::newline_indent(std::size_t depth) {
    std::size_t n = depth * 2;
    if (n <= kSpaces) {
        out_.append(kIndent.data(), n + 1);
        return;
    }
    out_ += '\n';
    while (n > 0) {
        std::size_t k = n < kSpaces ? n : kSpaces;
        out_.append(kIndent.data() + 1, k);
        n -= k;
    }
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;  // the document's single top-level value
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline_indent(has_items_.size());
}

std::string& Writer::raw_value(std::size_t& depth) {
    before_value();
    depth = has_items_.size();
    return out_;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void Writer::end_object() {
    bool had = has_items_.back();
    has_items_.pop_back();
    if (had) newline_indent(has_items_.size());
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void Writer::end_array() {
    bool had = has_items_.back();
    has_items_.pop_back();
    if (had) newline_indent(has_items_.size());
    out_ += ']';
}

void Writer::key(std::string_view k) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    newline_indent(has_items_.size());
    append_escaped(out_, k);
    out_.append(": ", 2);
    after_key_ = true;
}

void Writer::i64(int64_t v) {
    before_value();
    append_i64(out_, v);
}

void Writer::u64(uint64_t v) {
    before_value();
    append_u64(out_, v);
}

void Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
}

void Writer::opt_f64(const std::optional<double>& v) {
    before_value();
    if (v)
        append_f64(out_, *v);
    else
        out_.append("null", 4);
}

void Writer::boolean(bool v) {
    before_value();
    if (v)
        out_.append("true", 4);
    else
        out_.append("false", 5);
}

void Writer::null() {
    before_value();
    out_.append("null", 4);
}

void Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
}

}  // namespace vesk::json
