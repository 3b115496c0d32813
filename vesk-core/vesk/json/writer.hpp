// Pretty JSON writer: two-space indent, one member or element per line, ": " after keys,
// empty containers as "[]"/"{}", no final line break. Appends to one growing buffer
// (first reservation 128 bytes); growth steps of 8 MiB and more have their fresh memory
// faulted in on the worker pool (vesk/pool.hpp), which nested use allows from any task.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::json {

class Writer {
public:
    Writer();
    explicit Writer(std::size_t reserve);
    // Writes into the memory of `storage` (its contents are dropped): a caller that hands
    // the taken text back next time writes into pages that are already faulted in.
    explicit Writer(std::string&& storage);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Member key of the current object; the value follows with one of the calls below.
    void key(std::string_view k);

    void i64(int64_t v);
    void u64(uint64_t v);
    // Shortest round-trip form (see number.hpp); non-finite as null.
    void f64(double v);
    void opt_f64(const std::optional<double>& v);  // absent as null
    void boolean(bool v);
    void null();
    // Escapes quotes, backslashes and control characters.
    void string(std::string_view s);

    // For specialised writers of large records: emits what precedes a value here (comma,
    // line break, indentation) and returns the buffer, into which the caller appends
    // exactly one complete value whose inner lines are indented from `depth` levels.
    std::string& raw_value(std::size_t& depth);

    const std::string& text() const noexcept {
        trim();
        return out_;
    }
    std::string take() {
        trim();
        return std::move(out_);
    }

private:
    // The buffer runs ahead of the text (len_) so that pieces are stored without a capacity
    // check each; trim() cuts it to the text whenever the string itself is handed out.
    void trim() const noexcept {
        if (!trimmed_) {
            out_.resize(len_);
            trimmed_ = true;
        }
    }
    // At least n writable bytes at the end of the text.
    char* room(std::size_t n) {
        if (trimmed_) {
            len_ = out_.size();  // raw_value() callers may have appended
            trimmed_ = false;
        }
        if (out_.size() - len_ < n) grow(n);
        return out_.data() + len_;
    }
    void grow(std::size_t n);
    char* before_value(char* o);
    void scalar(std::string_view text);
    mutable std::string out_;
    std::size_t len_ = 0;
    // The text's length when the buffer last grew: growth follows what was written since.
    std::size_t grown_at_ = 0;
    mutable bool trimmed_ = true;
    // One entry per open container: whether it has an element yet.
    std::vector<uint8_t> has_items_;
    bool after_key_ = false;
};

}  // namespace vesk::json
