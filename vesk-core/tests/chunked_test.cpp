// Chunked array reading and writing: taken only when the chunks chain, same bytes as one pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/json/chunked.hpp"
#include "vesk/json/digits.hpp"
#include "vesk/support/pool.hpp"

namespace {

using namespace vesk;

// [n] elements of one integer: a grammar small enough to state here.
bool one_int(const char*& p, const char* end, int64_t& v) {
    // p must stand on the element's `[`, which is skipped unchecked. It moves past the `]` on
    // success and stays where it was on failure.
    const char* q = json::detail::skip_ws(p + 1, end);
    if (!json::detail::fast_i64(q, end, v)) return false;
    q = json::detail::skip_ws(q, end);
    // The test for the end comes first, so *q is not read past the text. A fraction or a second
    // number fails here or in fast_i64.
    if (q == end || *q != ']') return false;
    p = q + 1;
    return true;
}

// Values start at -1000 and rise by 7, so a lost, repeated or misplaced element shows. The text
// ends in a newline and `]`, the two characters that later tests cut off.
std::string ints_text(int64_t n, const std::string& sep = ",\n  ") {
    std::string s = "[\n  ";
    for (int64_t i = 0; i < n; ++i) {
        if (i) s += sep;
        s += '[';
        s += std::to_string(i * 7 - 1000);
        s += ']';
    }
    return s + "\n]";
}

struct Read {
    bool taken = false;
    std::vector<int64_t> values;
};

// Joins the chunks in their own order, which has to be the order of the text. After a refusal the
// chunks are ignored and `values` stays empty.
Read read(const std::string& text) {
    std::vector<std::vector<int64_t>> chunks;
    Read r;
    r.taken = json::chunked::read_array(text, '[', 8, chunks, one_int);
    if (r.taken)
        for (auto& c : chunks) r.values.insert(r.values.end(), c.begin(), c.end());
    return r;
}

class Chunked : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, which would otherwise fail on its expectation
        // that chunks are taken.
        if (pool::concurrency() < 2) GTEST_SKIP() << "one thread: nothing is chunked";
    }
};

TEST_F(Chunked, ValidArraysAreTakenWhole) {
    for (const std::string& sep : {std::string(",\n  "), std::string(","), std::string(" ,\t\r\n ")}) {
        // Enough elements for some 10 MB of text; an array of ten is refused as too small.
        const int64_t n = 900000;
        const Read r = read(ints_text(n, sep));
        ASSERT_TRUE(r.taken) << "separator of " << sep.size() << " bytes";
        ASSERT_EQ(r.values.size(), static_cast<std::size_t>(n));
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(r.values[i], i * 7 - 1000);
    }
}

TEST_F(Chunked, TrailingBlanksAfterTheCloseAreTaken) {
    // With 6 MiB of blanks at the end, whole chunks may hold no element, and the array must still
    // be taken.
    const Read r = read(ints_text(900000) + std::string(6 << 20, ' ') + "\n");
    ASSERT_TRUE(r.taken);
    EXPECT_EQ(r.values.size(), 900000u);
}

TEST_F(Chunked, AnythingOutsideTheGrammarIsLeftToTheSerialReader) {
    const std::string good = ints_text(900000);
    // Damages the first match at or after a fraction of the text, so the fault lies deep inside
    // and not in the first chunk.
    auto with = [&](double at, const std::string& old, const std::string& repl) {
        std::string t = good;
        const std::size_t i = t.find(old, static_cast<std::size_t>(t.size() * at));
        return t.replace(i, old.size(), repl);
    };
    // In the second case a cut may fall inside a string whose content looks like elements. A chunk
    // can parse such text, but it does not join up with what comes before, so the whole array has
    // to be refused.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"small text", ints_text(10)},
        {"string holding element starts", with(0.5, "],", "], \"x, [1], [2], [\",")},
        {"an element of two", with(0.3, "]", ", 1]")},
        {"a fraction", with(0.7, "]", ".5]")},
        {"trailing comma", good.substr(0, good.size() - 2) + ",\n]"},
        // Later cuts find no element start: the chunk reaching the end must still close.
        {"comma then blanks to the end", good.substr(0, good.size() - 2) + "," + std::string(6 << 20, ' ')},
        {"blanks to the end", good.substr(0, good.size() - 2) + std::string(6 << 20, ' ')},
        {"no closing bracket", good.substr(0, good.size() - 2)},
        {"trailing characters", good + "x"},
        {"missing comma", with(0.9, "],", "]")},
        {"an object", "{" + good.substr(1)},
    };
    for (const auto& [what, text] : cases) EXPECT_FALSE(read(text).taken) << what;
}

TEST_F(Chunked, OneThreadReadsSerially) {
    pool::set_max_threads(1);
    const bool taken = read(ints_text(900000)).taken;
    // Lifted before the check, so later tests run with the default number of threads again.
    pool::set_max_threads(0);
    EXPECT_FALSE(taken);
}

TEST(ChunkedWrite, SameBytesAsOnePass) {
    // Covers no item ("<>"), one item without a separator, the first separator, and a count large
    // enough to split.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1000}, std::size_t{700001}}) {
        std::string want = "<";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) want += ";\n";
            want += std::to_string(i * 31);
        }
        want += ">";
        // The first callback must give exactly the bytes the second writes; for i = 0 that is one
        // digit.
        const std::string got = json::chunked::write_array(
            n, "<", ";\n", ">", [](std::size_t i) { return std::size_t{json::decimal_digits(i * 31)}; },
            [](std::size_t i, char* o) { return json::write_u64(o, i * 31); });
        ASSERT_EQ(got, want) << n << " items";
    }
}

TEST(ChunkedWrite, AWrongLengthIsAnInternalFailure) {
    // Announces two bytes where `put` writes one; the end pointer that `put` returns gives the
    // mismatch away.
    auto len = [](std::size_t) { return std::size_t{2}; };
    auto put = [](std::size_t, char* o) {
        *o = 'x';
        return o + 1;
    };
    EXPECT_THROW(json::chunked::write_array(100, "[", ",", "]", len, put), std::logic_error);
}

}  // namespace
