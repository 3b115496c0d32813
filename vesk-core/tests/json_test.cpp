// JSON layer internals: number forms, reader messages and positions, plan reading forms.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vesk/ir/lo_json.hpp"
#include "vesk/json/digits.hpp"
#include "vesk/json/number.hpp"
#include "vesk/json/reader.hpp"
#include "vesk/json/writer.hpp"
#include "tests/support/plan_reference.hpp"

namespace {

using namespace vesk;
using json::Reader;

std::string f64(double v) {
    std::string s;
    json::append_f64(s, v);
    return s;
}

std::string fixed(double v, int d) {
    std::string s;
    json::append_fixed(s, v, d);
    return s;
}

// Compares doubles by their bits, so that 0.0 and -0.0 differ and no rounding error is excused.
uint64_t bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}

// Zero and magnitudes from 1e-5 up to but not including 1e16 are written plainly, with a point
// even for whole numbers; others get an exponent. So 1e-5 gives 0.00001 while 9.99999e-6 keeps its
// exponent. JSON has no form for NaN or infinity, which become null.
TEST(Number, ShortestForms) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1e-5, "0.00001"},
        {1e16, "1e16"},
        {1e-6, "1e-6"},
        {1.5e16, "1.5e16"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-std::numeric_limits<double>::max(), "-1.7976931348623157e308"},
        {1.0, "1.0"},
        {2.0, "2.0"},
        {0.5, "0.5"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {1.25e-5, "0.0000125"},
        {9.99999e-6, "9.99999e-6"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {123456.789, "123456.789"},
        {1e100, "1e100"},
        {1.2345e-300, "1.2345e-300"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

TEST(Number, Integers) {
    std::string s;
    // The smallest int64 has no positive counterpart, so a writer that simply negates its argument
    // would overflow here.
    json::append_i64(s, std::numeric_limits<int64_t>::min());
    s += ' ';
    json::append_i64(s, 0);
    s += ' ';
    json::append_i64(s, -5);
    s += ' ';
    json::append_u64(s, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(s, "-9223372036854775808 0 -5 18446744073709551615");
}

// The digit count, the width with sign and the formatter of every integer writer, against
// std::to_chars: at each power of ten and its neighbours (where a count changes), at the
// limits, and at random magnitudes.
TEST(Number, IntegerDigitsAgreeWithToChars) {
    auto check_u64 = [](uint64_t v) {
        // 24 characters are enough: the longest uint64 has 20 digits, and the longest int64 has 19
        // and a sign.
        char want[24], got[24];
        const std::size_t n = static_cast<std::size_t>(std::to_chars(want, want + 24, v).ptr - want);
        ASSERT_EQ(json::decimal_digits(v), n) << v;
        // write_u64 fills the buffer and returns the length. The string copies the characters
        // after that call, since arguments are evaluated before the constructor runs.
        ASSERT_EQ(std::string(got, json::write_u64(got, v)), std::string(want, n)) << v;
    };
    auto check_i64 = [](int64_t v) {
        char want[24], got[24];
        const std::size_t n = static_cast<std::size_t>(std::to_chars(want, want + 24, v).ptr - want);
        ASSERT_EQ(json::decimal_width(v), n) << v;
        ASSERT_EQ(std::string(got, json::write_i64(got, v)), std::string(want, n)) << v;
    };
    std::vector<uint64_t> values = {0, std::numeric_limits<uint64_t>::max()};
    // Runs from 1 to 10^19, the largest power of ten in 64 bits. The break stops the step that
    // would overflow: 10^18 is still below max / 10, about 1.8 * 10^18, but 10^19 is above it.
    for (uint64_t p = 1;; p *= 10) {
        values.insert(values.end(), {p - 1, p, p + 1});
        if (p > std::numeric_limits<uint64_t>::max() / 10) break;
    }
    std::mt19937_64 rng(7);
    // Shifting by 0 to 63 bits spreads the values over all lengths; unshifted ones would nearly
    // all have 19 or 20 digits.
    for (int k = 0; k < 10000; ++k) values.push_back(rng() >> (rng() % 64));
    for (const uint64_t v : values) {
        check_u64(v);
        // Values from 2^63 up turn negative in this conversion, which brings in large negative
        // numbers.
        check_i64(static_cast<int64_t>(v));
        // Halving first keeps the value within int64, so the negation cannot overflow.
        check_i64(-static_cast<int64_t>(v >> 1));
    }
    // The lines above reach down to -(2^63 - 1) by negation, so the true minimum is added by hand.
    check_i64(std::numeric_limits<int64_t>::min());
    check_i64(std::numeric_limits<int64_t>::max());
}

TEST(Number, FixedIsCorrectlyRounded) {
    EXPECT_EQ(fixed(12.345, 3), "12.345");
    EXPECT_EQ(fixed(-0.005, 3), "-0.005");
    EXPECT_EQ(fixed(12345 / 1000.0, 3), "12.345");
    EXPECT_EQ(fixed(0.0005, 3), "0.001");    // the double lies just above the half
    EXPECT_EQ(fixed(0.125, 2), "0.12");      // exact half: to even
    EXPECT_EQ(fixed(0.375, 2), "0.38");
    EXPECT_EQ(fixed(2.5, 0), "2");
    EXPECT_EQ(fixed(1.0 / 3.0, 5), "0.33333");
    EXPECT_EQ(fixed(-2.0 / 3.0, 5), "-0.66667");
    EXPECT_EQ(fixed(1e-5, 5), "0.00001");
    // 10^21 does not fit in 64 bits, so the whole part cannot simply be converted to an integer.
    EXPECT_EQ(fixed(1e21, 1), "1000000000000000000000.0");
    EXPECT_EQ(fixed(0.0, 3), "0.000");
    // The largest double has 309 digits before the point; the point and two decimals add 3.
    EXPECT_EQ(fixed(std::numeric_limits<double>::max(), 2).size(), 309u + 3u);
    // Whole micrometres come back exactly through three decimals.
    for (int64_t um : {0LL, 1LL, -1LL, 999LL, 1000LL, 123456789LL, -987654321LL}) {
        double back;
        // For -987654321 the text is "-987654.321". Reading it and multiplying by 1000 may land a
        // hair off the integer, so the next line rounds instead of truncating.
        ASSERT_TRUE(json::parse_decimal(fixed(static_cast<double>(um) / 1000.0, 3), back));
        EXPECT_EQ(std::llround(back * 1000.0), um);
    }
}

// The grammar is wider than JSON's: a leading plus, leading zeros and a missing digit on one side
// of the point are all allowed. Spaces, words and hex are not. Out-of-range values still succeed,
// giving infinity or a zero that keeps its sign. The row ending in 328e-324 lies just above half
// the smallest double and so rounds up to it.
TEST(Number, ParseDecimalForms) {
    const struct {
        const char* text;
        bool ok;
        double v;
    } cases[] = {
        {"0", true, 0.0},       {"-0", true, -0.0},      {"1.5", true, 1.5},   {".5", true, 0.5},
        {"5.", true, 5.0},      {"-.5", true, -0.5},     {"+3", true, 3.0},    {"1e5", true, 1e5},
        {"1E-5", true, 1e-5},   {"2e+2", true, 200.0},   {"007", true, 7.0},   {"0.1", true, 0.1},
        {"1e400", true, HUGE_VAL}, {"-1e400", true, -HUGE_VAL}, {"1e-400", true, 0.0},
        {"-1e-400", true, -0.0},
        {"2.4703282292062328e-324", true, 5e-324},
        {"1e99999999999999999999", true, HUGE_VAL},
        {"0e99999999999999999999", true, 0.0},
        {"", false, 0},         {"+", false, 0},         {"-", false, 0},      {".", false, 0},
        {"e5", false, 0},       {"1e", false, 0},        {"1e+", false, 0},    {"nan", false, 0},
        {"inf", false, 0},      {"0x10", false, 0},      {" 1", false, 0},     {"1 ", false, 0},
        {"1.2.3", false, 0},    {"--1", false, 0},       {"+-1", false, 0},    {"1,5", false, 0},
    };
    for (const auto& c : cases) {
        // Starts from a value no row expects, so a call that reports success without storing a
        // result is caught.
        double v = 12345.0;
        EXPECT_EQ(json::parse_decimal(c.text, v), c.ok) << c.text;
        if (c.ok) {
            // An ordinary comparison would let 0.0 pass where "-0" must give -0.0.
            EXPECT_EQ(bits(v), bits(c.v)) << c.text;
        }
    }
}

// Random decimal texts of every shape the G-code words use (short, long, signed, with or
// without point and exponent, leading zeros): the short exact path and the general path
// both agree with the C library's correctly rounded strtod. The range entry reads only
// [p, e), whatever follows in the buffer.
TEST(Number, ParseDecimalAgreesWithStrtod) {
    std::mt19937_64 rng(20261221);
    auto digits = [&](std::string& s, int n) {
        for (int k = 0; k < n; ++k) s += static_cast<char>('0' + rng() % 10);
    };
    for (int i = 0; i < 200000; ++i) {
        std::string s;
        if (rng() % 3 == 0) s += (rng() % 2) ? '-' : '+';
        // Up to 23 digits on each side of the point, well past the 17 that identify a double, so
        // both the short and the general path are used.
        const int whole = static_cast<int>(rng() % 24), frac = static_cast<int>(rng() % 24);
        if (rng() % 4 == 0) s += "000";
        digits(s, whole);
        // The point can also appear with no digits after it, as in "12.".
        if (frac || rng() % 2) {
            s += '.';
            digits(s, frac);
        }
        // Ensures at least one digit: a bare "." becomes ".7". It must come before the exponent is
        // added, as "e5" alone is not a number.
        if (whole + frac == 0) s += '7';
        if (rng() % 3 == 0) {
            s += (rng() % 2) ? 'e' : 'E';
            if (rng() % 2) s += (rng() % 2) ? '-' : '+';
            // Exponents reach 329, so together with the digits some values overflow to infinity
            // and others underflow to zero.
            s += std::to_string(rng() % 330);
        }
        const std::string unsigned_part = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
        // The sign is removed for strtod and put back by negation, which also turns a zero into
        // -0.0.
        double want = std::strtod(unsigned_part.c_str(), nullptr);
        if (s[0] == '-') want = -want;
        // The text after the number begins with digits that would continue it. For "1.5" a parser
        // running past the end would see 1.59e9 and not 1.5.
        const std::string buffer = s + "9e9 trailing";
        double got = 12345.0;
        ASSERT_TRUE(json::parse_decimal(buffer.data(), buffer.data() + s.size(), got)) << s;
        ASSERT_EQ(bits(got), bits(want)) << s;
        double via_view = 0;
        ASSERT_TRUE(json::parse_decimal(std::string_view(s), via_view)) << s;
        ASSERT_EQ(bits(via_view), bits(want)) << s;
    }
}

// Random doubles over the whole bit range: the shortest form reads back bit for bit,
// both through parse_decimal and through the reader.
TEST(Number, RandomRoundTrip) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 200000; ++i) {
        uint64_t b = rng();
        // Clearing the exponent bits leaves a subnormal or a zero of either sign.
        if (i % 4 == 1) b &= 0x800FFFFFFFFFFFFFULL;  // subnormals
        // The biased exponents 1000 to 1079 stand for 2^-23 to 2^56, about 1.2e-7 to 7.2e16. That
        // covers both places where the form switches, which fully random bits would rarely hit.
        if (i % 4 == 2) b = (b & 0x800FFFFFFFFFFFFFULL) | (uint64_t{rng() % 80 + 1000} << 52);  // near 1
        double v;
        std::memcpy(&v, &b, 8);
        // NaN and infinity are written as null, which does not read back as a number.
        if (!std::isfinite(v)) continue;
        std::string s = f64(v);
        double back = 0;
        ASSERT_TRUE(json::parse_decimal(s, back)) << s;
        ASSERT_EQ(bits(back), bits(v)) << s;
        Reader r(s);
        double viaj = 0;
        // finish checks that the number used up the whole text.
        ASSERT_TRUE(r.read_f64(viaj) && r.finish()) << s << ": " << r.error_message();
        ASSERT_EQ(bits(viaj), bits(v)) << s;
        // The form itself: exponent exactly outside [1e-5, 1e16), a point inside.
        double a = std::fabs(v);
        // Recomputes the choice of form from the value, so the text is tested against the rule and
        // not just for reading back.
        bool plain = a == 0.0 || (a >= 1e-5 && a < 1e16);
        EXPECT_EQ(s.find('e') == std::string::npos, plain) << s;
        if (plain) {
            EXPECT_NE(s.find('.'), std::string::npos) << s;
        }
    }
}

std::string read_error(std::string_view text) {
    auto r = lo_program_from_json(text);
    return r.ok() ? std::string("<ok>") : r.error().message;
}

// Columns start at 1, and column 0 means that nothing has been read. The path in parentheses names
// the last key or element entered, even once its value is complete: after "[]" the stray x is
// still reported under layers. Unknown members such as "a" are checked just as strictly as known
// ones.
TEST(Reader, SyntaxErrorsAndPositions) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"layers\"", "EOF while parsing an object at line 1 column 9 (layers)"},
        {"{\"layers\":", "EOF while parsing a value at line 1 column 10 (layers)"},
        {"{\"layers\": [", "EOF while parsing a list at line 1 column 12 (layers)"},
        {"{\"layers\": [],", "EOF while parsing a value at line 1 column 14 (layers)"},
        {"{\"lay", "EOF while parsing a string at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"{\"layers\": [] x", "expected `,` or `}` at line 1 column 15 (layers)"},
        {"{\"a\": [1 2], \"layers\": []}", "expected `,` or `]` at line 1 column 10 (a[0])"},
        {"{\"layers\": [],}", "trailing comma at line 1 column 15 (layers)"},
        {"{layers: []}", "key must be a string at line 1 column 2"},
        {"{\"layers\" []}", "expected `:` at line 1 column 11 (layers)"},
        {"{\"layers\": []} {}", "trailing characters at line 1 column 16"},
        {"{\"layers\": []}\n\n  x", "trailing characters at line 3 column 3"},
        {"{\"a\": 01, \"layers\": []}", "invalid number at line 1 column 8 (a)"},
        {"{\"a\": -, \"layers\": []}", "invalid number at line 1 column 8 (a)"},
        {"{\"a\": 1., \"layers\": []}", "invalid number at line 1 column 9 (a)"},
        {"{\"a\": 1e, \"layers\": []}", "invalid number at line 1 column 9 (a)"},
        {"{\"a\": NaN, \"layers\": []}", "expected value at line 1 column 7 (a)"},
        {"{\"a\": tru, \"layers\": []}", "expected ident at line 1 column 10 (a)"},
        {"{\"a\": \"\\x\", \"layers\": []}", "invalid escape at line 1 column 9 (a)"},
        {"{\"a\": \"\\u12G4\", \"layers\": []}", "invalid escape at line 1 column 12 (a)"},
        {"{\"a\": \"\\ud800\", \"layers\": []}", "unexpected end of hex escape at line 1 column 13 (a)"},
        {"{\"a\": \"\\ud800\\u0041\", \"layers\": []}",
         "lone leading surrogate in hex escape at line 1 column 19 (a)"},
        {"{\"a\": \"\\udc00\", \"layers\": []}", "lone trailing surrogate in hex escape at line 1 column 13 (a)"},
        {"{\"a\": \"x\ty\", \"layers\": []}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9 (a)"},
        {"// c\n{\"layers\": []}", "expected value at line 1 column 1"},
        // Columns count characters, not bytes.
        {"{\"\xc3\xa9\xc3\xa9\": x}", "expected value at line 1 column 8 (\xc3\xa9\xc3\xa9)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(Reader, StringsAndEscapes) {
    // A raw literal, so the backslashes reach the reader as they stand and the escapes are decoded
    // there, not by the compiler.
    Reader r(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "", "\u0000x", "plain"])");
    ASSERT_TRUE(r.begin_array("a sequence"));
    std::string_view s;
    ASSERT_TRUE(r.next_element() && r.read_string(s));
    EXPECT_EQ(s, "a\"b\\c/d\b\f\n\r\t");
    ASSERT_TRUE(r.next_element() && r.read_string(s));
    // The last escape is a surrogate pair, whose two halves join into one character of four UTF-8
    // bytes.
    EXPECT_EQ(s, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    ASSERT_TRUE(r.next_element() && r.read_string(s));
    EXPECT_EQ(s, "");
    ASSERT_TRUE(r.next_element() && r.read_string(s));
    // The length is given because the string begins with a NUL, at which a plain C string would
    // end.
    EXPECT_EQ(s, std::string_view("\0x", 2));
    ASSERT_TRUE(r.next_element() && r.read_string(s));
    EXPECT_EQ(s, "plain");
    EXPECT_FALSE(r.next_element());
    EXPECT_TRUE(r.finish()) << r.error_message();
}

TEST(Reader, EscapedKeysMatchAndNameThePath) {
    auto p = lo_program_from_json(R"({"l\u0061yers": [{"z_um": 1, "toolp\u0061ths": [], "\u00e9": 1.5e}]})");
    ASSERT_FALSE(p.ok());
    // Reaching the bad number proves that the escaped spellings matched layers and toolpaths. The
    // path shows the decoded key, not its escape.
    EXPECT_EQ(p.error().message, "invalid number at line 1 column 66 (layers[0].\xc3\xa9)");
}

TEST(Reader, ScalarTypesAndRanges) {
    // Reads one value and then requires the end of the text, so "<ok>" means that the whole text
    // was accepted.
    auto one = [](const char* text, auto read) {
        Reader r(text);
        bool ok = read(r) && r.finish();
        return ok ? std::string("<ok>") : r.error_message();
    };
    auto i64 = [](Reader& r) {
        int64_t v;
        return r.read_i64(v);
    };
    auto u64 = [](Reader& r) {
        uint64_t v;
        return r.read_u64(v);
    };
    auto u16 = [](Reader& r) {
        uint64_t v;
        // The limit and the type name are passed in, and both show in the messages: 65535 passes,
        // 65536 is refused as not a u16.
        return r.read_uint(v, 65535, "u16");
    };
    EXPECT_EQ(one("9223372036854775807", i64), "<ok>");
    EXPECT_EQ(one("-9223372036854775808", i64), "<ok>");
    EXPECT_EQ(one("9223372036854775808", i64),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(one("-9223372036854775809", i64),
              "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20");
    EXPECT_EQ(one("123456789012345678901234567890", i64),
              "invalid value: integer `123456789012345678901234567890`, expected i64 at line 1 column 30");
    EXPECT_EQ(one("200.0", i64), "invalid type: floating point `200.0`, expected i64 at line 1 column 5");
    // The number is quoted from its parsed value, so "2e2" appears as 200.0, while the column
    // still counts the 3 characters of the source.
    EXPECT_EQ(one("2e2", i64), "invalid type: floating point `200.0`, expected i64 at line 1 column 3");
    // A number too large for a double is reported as out of range before its type is considered.
    EXPECT_EQ(one("1e400", i64), "number out of range at line 1 column 5");
    EXPECT_EQ(one("\"abc\"", i64), "invalid type: string \"abc\", expected i64 at line 1 column 5");
    EXPECT_EQ(one("true", i64), "invalid type: boolean `true`, expected i64 at line 1 column 4");
    EXPECT_EQ(one("null", i64), "invalid type: null, expected i64 at line 1 column 4");
    EXPECT_EQ(one("[1]", i64), "invalid type: sequence, expected i64 at line 1 column 1");
    EXPECT_EQ(one("{}", i64), "invalid type: map, expected i64 at line 1 column 1");
    EXPECT_EQ(one("18446744073709551615", u64), "<ok>");
    EXPECT_EQ(one("18446744073709551616", u64),
              "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
    EXPECT_EQ(one("-1", u64), "invalid value: integer `-1`, expected u64 at line 1 column 2");
    // Negative zero equals 0 and so fits an unsigned type, whereas -1 does not.
    EXPECT_EQ(one("-0", u64), "<ok>");
    EXPECT_EQ(one("65535", u16), "<ok>");
    EXPECT_EQ(one("65536", u16), "invalid value: integer `65536`, expected u16 at line 1 column 5");
    // Long literals are quoted in part only.
    std::string big(1002, 'a');
    // Replacing both ends leaves 1000 letters between the quotes. The message keeps the first 64
    // and adds dots, and the column is still that of the closing quote, 1002.
    big.front() = big.back() = '"';
    std::string want = "invalid type: string \"";
    want.append(64, 'a');
    want += "...\", expected i64 at line 1 column 1002";
    EXPECT_EQ(one(big.c_str(), i64), want);

    Reader r(" [true, false, null, 1.5, -0, 7] ");
    bool b;
    double d;
    // Starts with a value, so that reading null has to clear it.
    std::optional<double> o = 1.0;
    ASSERT_TRUE(r.begin_array("a sequence"));
    ASSERT_TRUE(r.next_element() && r.read_bool(b) && b);
    ASSERT_TRUE(r.next_element() && r.read_bool(b) && !b);
    ASSERT_TRUE(r.next_element() && r.read_opt_f64(o) && !o);
    ASSERT_TRUE(r.next_element() && r.read_f64(d) && d == 1.5);
    // Comparing with 0.0 accepts either zero, so the sign is checked as well.
    ASSERT_TRUE(r.next_element() && r.read_f64(d) && d == 0.0 && std::signbit(d));
    ASSERT_TRUE(r.next_element() && r.read_opt_f64(o) && o == 7.0);
    EXPECT_FALSE(r.next_element());
    EXPECT_TRUE(r.finish());
}

TEST(Reader, FirstErrorSticks) {
    Reader r("[x, 1]");
    ASSERT_TRUE(r.begin_array("a sequence"));
    // Succeeds because moving to an element does not judge its value; the x is rejected by the
    // read that follows.
    ASSERT_TRUE(r.next_element());
    int64_t v;
    EXPECT_FALSE(r.read_i64(v));
    std::string first = r.error_message();
    // From here on each call has to fail without moving on or replacing the message, so callers
    // can chain reads and check the error once at the end.
    EXPECT_FALSE(r.next_element());
    EXPECT_FALSE(r.skip_value());
    EXPECT_FALSE(r.finish());
    r.fail("another");
    EXPECT_EQ(r.error_message(), first);
    EXPECT_EQ(r.peek(), Reader::Kind::Invalid);
}

TEST(Reader, DepthLimit) {
    auto nested = [](int depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    for (char open : {'[', '{'}) {
        // An object nested d deep is d - 1 openings of a member plus an innermost empty object.
        // For d = 2 that gives {"a":{}}.
        auto doc = [&](int d) {
            if (open == '[') return nested(d, '[', ']');
            std::string s;
            for (int k = 0; k < d - 1; ++k) s += "{\"a\":";
            s += "{}";
            s += std::string(d - 1, '}');
            return s;
        };
        {
            std::string t = doc(json::kMaxDepth);
            Reader r(t);
            EXPECT_TRUE(r.skip_value() && r.finish()) << r.error_message();
        }
        {
            // One level more than the deepest nesting accepted above.
            std::string t = doc(json::kMaxDepth + 1);
            Reader r(t);
            EXPECT_FALSE(r.skip_value());
            // A search for the last match that may start only at position 0 is a test for a
            // prefix.
            EXPECT_EQ(r.error_message().rfind("recursion limit exceeded at line 1 column ", 0), 0u)
                << r.error_message();
        }
    }
    // Far deeper than the limit, and the limit counts the plan's own levels too.
    std::string deep = nested(1000000, '[', ']');
    Reader r(deep);
    EXPECT_FALSE(r.skip_value());
    // Reading stops at the 129th bracket with 128 levels open, hence 128 steps in the path. The
    // million brackets are not descended into, which keeps the call stack bounded.
    EXPECT_EQ(r.error_message(), "recursion limit exceeded at line 1 column 129 (" + [] {
        std::string p;
        for (int k = 0; k < 128; ++k) p += "[0]";
        return p;
    }() + ")");
    // The plan itself opens three levels: the program, its layers and the layer. With 125 more the
    // limit of 128 is just met, and 126 exceeds it.
    std::string plan = "{\"layers\": [{\"z_um\": 0, \"toolpaths\": [], \"extra\": " + nested(125, '[', ']') + "}]}";
    EXPECT_TRUE(lo_program_from_json(plan).ok());
    plan = "{\"layers\": [{\"z_um\": 0, \"toolpaths\": [], \"extra\": " + nested(126, '[', ']') + "}]}";
    EXPECT_EQ(read_error(plan).rfind("recursion limit exceeded", 0), 0u);
}

TEST(Writer, PrettyForm) {
    json::Writer w;
    w.begin_object();
    w.key("a");
    w.i64(-1);
    w.key("b");
    w.begin_array();
    // An empty list or object closes on the same line, with no line break inside.
    w.end_array();
    w.key("c");
    w.begin_object();
    w.end_object();
    w.key("d");
    w.begin_array();
    w.boolean(true);
    w.null();
    w.f64(2.0);
    w.opt_f64(std::nullopt);
    w.string("q\"\\\n\x01");
    w.u64(18446744073709551615ULL);
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(),
              "{\n  \"a\": -1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    true,\n    null,\n    2.0,\n"
              "    null,\n    \"q\\\"\\\\\\n\\u0001\",\n    18446744073709551615\n  ]\n}");
    // Looking at the text mid-way changes nothing; large texts grow through the pool path.
    json::Writer big;
    big.begin_array();
    std::string expect = "[";
    for (int k = 0; k < 2000000; ++k) {
        big.i64(k);
        // The first element has no comma before it; each later one follows a comma and a line
        // break.
        expect += k ? ",\n  " : "\n  ";
        expect += std::to_string(k);
        if (k == 5) {
            // Looks at the text while the list is still open, so there is no closing bracket yet,
            // and writing must continue from there unchanged.
            EXPECT_EQ(big.text(), expect);
        }
    }
    big.end_array();
    expect += "\n]";
    EXPECT_EQ(big.text(), expect);
    EXPECT_EQ(big.take(), expect);
    json::Writer deep;
    for (int k = 0; k < 200; ++k) deep.begin_array();
    deep.i64(1);
    for (int k = 0; k < 200; ++k) deep.end_array();
    Reader r(deep.text());
    EXPECT_FALSE(r.skip_value());  // the writer has no limit; the reader does
    // Each level indents by two spaces, so 200 levels put 400 in front of the number.
    EXPECT_NE(deep.text().find("\n" + std::string(400, ' ') + "1\n"), std::string::npos);
}

// A writer whose text is looked at, or appended to through raw_value, after every value
// writes the same text as one that is not (its buffer is cut back to the text each time).
TEST(Writer, TextHandedOutBetweenValues) {
    json::Writer plain, looked, raw;
    for (json::Writer* w : {&plain, &looked, &raw}) w->begin_array();
    for (int k = 0; k < 20000; ++k) {
        plain.i64(k);
        plain.string("s");
        looked.i64(k);
        // The last character must be the last digit of k, so the text handed out has no unused
        // buffer behind it.
        EXPECT_EQ(looked.text().back(), '0' + k % 10);
        looked.string("s");
        std::size_t depth = 0;
        // raw_value hands back the buffer to append to, after writing the separator, and reports
        // the nesting depth. Inside the one open list that depth is 1.
        raw.raw_value(depth) += std::to_string(k);
        EXPECT_EQ(depth, 1u);
        raw.string("s");
    }
    for (json::Writer* w : {&plain, &looked, &raw}) w->end_array();
    EXPECT_EQ(looked.text(), plain.text());
    EXPECT_EQ(raw.text(), plain.text());
    // The buffer stays within a small factor of the text.
    EXPECT_LT(looked.text().capacity(), 4 * looked.text().size() + 4096);
}

// Members passed over by offset: absent for the binder, nested ones too, errors after
// them at their own place.
TEST(Reader, PassOverMembers) {
    const std::string t = R"({"a": 1, "b": {"c": [1, {"d": 2, "d": 3}]}, "a": 5, "e": true})";
    // Offsets just past each colon.
    const std::vector<std::size_t> at{t.find("\"a\": 1") + 4, t.find("\"d\": 2") + 4};
    Reader r(t);
    r.pass_over_members(at.data(), at.size());
    ASSERT_TRUE(r.begin_object("doc"));
    std::string_view k;
    // The first key seen is "b", since the member "a": 1 before it is passed over.
    ASSERT_TRUE(r.next_key(k));
    EXPECT_EQ(k, "b");
    ASSERT_TRUE(r.begin_object("b") && r.next_key(k) && k == "c" && r.begin_array("c") && r.next_element());
    int64_t v = 0;
    // The first read takes the 1 in the list. In the object that follows, the first "d" is passed
    // over, so the key seen is the second one, with value 3.
    ASSERT_TRUE(r.read_i64(v) && r.next_element() && r.begin_object("inner") && r.next_key(k));
    EXPECT_EQ(k, "d");
    ASSERT_TRUE(r.read_i64(v));
    EXPECT_EQ(v, 3);
    // These three calls end the inner object, the list and the object under "b", in that order;
    // each must be told it has no more before its parent can go on.
    EXPECT_FALSE(r.next_key(k));
    EXPECT_FALSE(r.next_element());
    EXPECT_FALSE(r.next_key(k));
    // The second "a" is still delivered: members are passed over by offset, not by name.
    ASSERT_TRUE(r.next_key(k) && k == "a" && r.read_i64(v));
    EXPECT_EQ(v, 5);
    ASSERT_TRUE(r.next_key(k) && k == "e");
    EXPECT_FALSE(r.read_i64(v));
    // find counts from 0 and columns from 1, so adding 4 gives the column of the final letter of
    // true.
    EXPECT_EQ(r.error_message(), "invalid type: boolean `true`, expected i64 at line 1 column " +
                                     std::to_string(t.find("true") + 4) + " (e)");
    // Skipping a value passes over the members inside it without a word.
    Reader s(t);
    s.pass_over_members(at.data(), at.size());
    EXPECT_TRUE(s.skip_value() && s.finish());
}

// ---- plan JSON -------------------------------------------------------------------------

lo::Program sample() {
    // Covers the shapes that matter to the writer: an extrusion with a flow, a travel with neither
    // points nor flow, and a layer with a negative height and no toolpaths.
    lo::Program p;
    lo::Layer l0;
    l0.z_um = 200;
    lo::Toolpath t0;
    t0.kind = SegmentKind::extrude(RegionKind::Perimeter);
    t0.path.points = {{0, 0}, {1000, -5}};
    t0.width_um = 400;
    t0.flow_e = 2.0;
    lo::Toolpath t1;
    t1.kind = SegmentKind::travel();
    t1.width_um = 0;
    l0.toolpaths = {t0, t1};
    lo::Layer l1;
    l1.z_um = -5;
    p.layers = {l0, l1};
    return p;
}

// Must match the writer's output for sample() to the last space. The travel has no flow_e line
// because an absent flow is left out. The truncation and mutation tests start from this text as
// well.
const char* kSampleText = R"({
  "layers": [
    {
      "z_um": 200,
      "toolpaths": [
        {
          "kind": {
            "Extrude": "Perimeter"
          },
          "path": {
            "points": [
              {
                "x": 0,
                "y": 0
              },
              {
                "x": 1000,
                "y": -5
              }
            ]
          },
          "width_um": 400,
          "flow_e": 2.0
        },
        {
          "kind": "Travel",
          "path": {
            "points": []
          },
          "width_um": 0
        }
      ]
    },
    {
      "z_um": -5,
      "toolpaths": []
    }
  ]
})";

TEST(PlanJson, WriterForm) {
    EXPECT_EQ(lo_program_to_json(sample()), kSampleText);
    EXPECT_EQ(lo_program_to_json(lo::Program{}), "{\n  \"layers\": []\n}");
    auto back = lo_program_from_json(kSampleText);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, sample());
}

TEST(PlanJson, NonFiniteFlowIsNullAndReadsBackAbsent) {
    lo::Program p = sample();
    // A present flow that is not a number comes back as no flow, so such a plan does not survive
    // the round trip unchanged.
    p.layers[0].toolpaths[0].flow_e = std::numeric_limits<double>::quiet_NaN();
    std::string t = lo_program_to_json(p);
    EXPECT_NE(t.find("\"flow_e\": null"), std::string::npos);
    auto back = lo_program_from_json(t);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->layers[0].toolpaths[0].flow_e.has_value());
}

TEST(PlanJson, EmbedsInALargerDocument) {
    json::Writer w;
    w.begin_object();
    w.key("version");
    w.i64(1);
    w.key("plan");
    // The plan is written as the value of the open key. Both functions take an existing writer or
    // reader, so a plan can sit anywhere in a document.
    write_lo_program(w, sample());
    w.key("after");
    w.begin_array();
    write_lo_program(w, lo::Program{});
    w.end_array();
    w.end_object();
    Reader r(w.text());
    ASSERT_TRUE(r.begin_object("doc"));
    std::string_view k;
    int64_t v;
    ASSERT_TRUE(r.next_key(k) && k == "version" && r.read_i64(v));
    ASSERT_TRUE(r.next_key(k) && k == "plan");
    lo::Program p;
    ASSERT_TRUE(read_lo_program(r, p)) << r.error_message();
    EXPECT_EQ(p, sample());
    ASSERT_TRUE(r.next_key(k) && k == "after" && r.begin_array("a sequence") && r.next_element());
    // p still holds the first plan here, so reading an empty one must replace its layers and not
    // add to them.
    ASSERT_TRUE(read_lo_program(r, p));
    EXPECT_TRUE(p.layers.empty());
    EXPECT_FALSE(r.next_element());
    EXPECT_FALSE(r.next_key(k));
    EXPECT_TRUE(r.finish()) << r.error_message();
    // Inner lines follow the embedding depth.
    EXPECT_NE(w.text().find("\n  \"plan\": {\n    \"layers\": [\n      {\n        \"z_um\": 200,"), std::string::npos);
    EXPECT_NE(w.text().find("\n  \"after\": [\n    {\n      \"layers\": []\n    }\n  ]\n}"), std::string::npos);
}

// One toolpath inside a one-layer plan, in object form.
std::string with_toolpath(const std::string& tp) {
    // The text before the toolpath is 38 characters long, so its character n is at column n + 38.
    // With {"kind": {}} the inner closing brace is character 11, hence column 49.
    return R"({"layers": [{"z_um": 0, "toolpaths": [)" + tp + "]}]}";
}

// A record may be an object with its members in any order or an array in field order, and the two
// may be mixed. Variants can be spelled as a name or as an object holding null. Unknown members
// are skipped, and a flow that is null or left out counts as absent.
TEST(PlanJson, AcceptedForms) {
    const struct {
        std::string text;
        SegmentKind kind;
        std::vector<Point> points;
        int64_t width;
        std::optional<double> flow;
    } cases[] = {
        {with_toolpath(R"({"kind": "Travel", "path": {"points": []}, "width_um": 0})"), SegmentKind::travel(), {}, 0, {}},
        {with_toolpath(R"({"kind": {"Travel": null}, "path": {"points": [[1, 2]]}, "width_um": -3})"),
         SegmentKind::travel(), {{1, 2}}, -3, {}},
        {with_toolpath(R"({"kind": {"Extrude": "Skin"}, "path": {"points": []}, "width_um": 1, "flow_e": null})"),
         SegmentKind::extrude(RegionKind::Skin), {}, 1, {}},
        {with_toolpath(R"({"kind": {"Extrude": {"Support": null}}, "path": [[{"x": 5, "y": 6}]], "width_um": 1, "flow_e": 2})"),
         SegmentKind::extrude(RegionKind::Support), {{5, 6}}, 1, 2.0},
        {with_toolpath(R"({"flow_e": -1.5e-7, "width_um": 9, "path": {"points": [{"y": 2, "x": 1, "q": [{}]}]}, "kind": {"Extrude": "Infill"}, "other": {"a": [1, "x", null]}})"),
         SegmentKind::extrude(RegionKind::Infill), {{1, 2}}, 9, -1.5e-7},
        {with_toolpath(R"(["Travel", [[]], 7])"), SegmentKind::travel(), {}, 7, {}},
        {with_toolpath(R"(["Travel", {"points": [[-9223372036854775808, 9223372036854775807]]}, 7, null])"),
         SegmentKind::travel(), {{INT64_MIN, INT64_MAX}}, 7, {}},
        {with_toolpath(R"([{"Extrude": "Perimeter"}, [[]], 7, 1e300])"),
         SegmentKind::extrude(RegionKind::Perimeter), {}, 7, 1e300},
        {"\t\r\n " + with_toolpath(R"({"kind": "Travel", "path": {"points": []}, "width_um": 0})") + "\n\n \t\r\n",
         SegmentKind::travel(), {}, 0, {}},
    };
    for (const auto& c : cases) {
        auto p = lo_program_from_json(c.text);
        ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message;
        // Fatal, because the lines below index the first layer and toolpath.
        ASSERT_EQ(p->layers.size(), 1u);
        ASSERT_EQ(p->layers[0].toolpaths.size(), 1u);
        const auto& tp = p->layers[0].toolpaths[0];
        EXPECT_EQ(tp.kind, c.kind) << c.text;
        EXPECT_EQ(tp.path.points, c.points) << c.text;
        EXPECT_EQ(tp.width_um, c.width) << c.text;
        EXPECT_EQ(tp.flow_e, c.flow) << c.text;
    }
    // Whole records as arrays, and unknown members at every level.
    auto p = lo_program_from_json(R"([[[5, []], {"toolpaths": [], "z_um": -5, "x": 1}]])");
    ASSERT_TRUE(p.ok()) << p.error().message;
    // The outer array is the program and its one element is the list of layers. The first layer is
    // an array of height and toolpaths, the second an object with an extra member.
    ASSERT_EQ(p->layers.size(), 2u);
    EXPECT_EQ(p->layers[0].z_um, 5);
    EXPECT_EQ(p->layers[1].z_um, -5);
    // The layers inside meta belong to an unknown member, so they do not count as a duplicate of
    // the real field.
    EXPECT_TRUE(lo_program_from_json(R"({"meta": {"layers": 1}, "layers": []})").ok());
}

// A missing field is reported at the closing brace, where its absence is certain, so {} fails at
// column 2. A duplicate is reported right after its second key, before the value is looked at.
// Whole numbers must be written as such: 200.0 is refused for an i64.
TEST(PlanJson, RejectedForms) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"{}", "missing field `layers` at line 1 column 2"},
        {"[]", "invalid length 0, expected struct Program with 1 element at line 1 column 2"},
        {"[[], []]", "invalid length 2, expected struct Program with 1 element at line 1 column 8"},
        {"null", "invalid type: null, expected struct Program at line 1 column 4"},
        {R"({"layers": {}})", "invalid type: map, expected a sequence at line 1 column 12 (layers)"},
        {R"({"layers": [], "layers": []})", "duplicate field `layers` at line 1 column 24 (layers)"},
        {R"({"layers": [{"z_um": 200.0, "toolpaths": []}]})",
         "invalid type: floating point `200.0`, expected i64 at line 1 column 26 (layers[0].z_um)"},
        {R"({"layers": [{"z_um": 2e2, "toolpaths": []}]})",
         "invalid type: floating point `200.0`, expected i64 at line 1 column 24 (layers[0].z_um)"},
        {R"({"layers": [{"z_um": 1}]})", "missing field `toolpaths` at line 1 column 23 (layers[0])"},
        {R"({"layers": [{"toolpaths": []}]})", "missing field `z_um` at line 1 column 29 (layers[0])"},
        {R"({"layers": [[1]]})", "invalid length 1, expected struct Layer with 2 elements at line 1 column 15 (layers[0])"},
        {R"({"layers": [[1, [], 3, 4]]})",
         "invalid length 4, expected struct Layer with 2 elements at line 1 column 25 (layers[0])"},
        {with_toolpath(R"({"kind": "Extrude", "path": {"points": []}, "width_um": 0})"),
         "invalid type: unit variant, expected newtype variant at line 1 column 56 (layers[0].toolpaths[0].kind)"},
        {with_toolpath(R"({"kind": "travel", "path": {"points": []}, "width_um": 0})"),
         "unknown variant `travel`, expected one of `Travel`, `Extrude` at line 1 column 55 (layers[0].toolpaths[0].kind)"},
        {with_toolpath(R"({"kind": {"Extrude": "skin"}})"),
         "unknown variant `skin`, expected one of `Perimeter`, `Infill`, `Skin`, `Support` at line 1 column 65 (layers[0].toolpaths[0].kind.Extrude)"},
        {with_toolpath(R"({"kind": {"Extrude": {"Skin": 1}}})"),
         "invalid type: integer `1`, expected null at line 1 column 69 (layers[0].toolpaths[0].kind.Extrude.Skin)"},
        {with_toolpath(R"({"kind": {"Travel": null, "Extrude": "Skin"}})"),
         "invalid value: map with more than one key, expected enum SegmentKind at line 1 column 74 (layers[0].toolpaths[0].kind.Extrude)"},
        {with_toolpath(R"({"kind": {}})"),
         "invalid value: empty map, expected enum SegmentKind at line 1 column 49 (layers[0].toolpaths[0].kind)"},
        {with_toolpath(R"({"kind": ["Travel"]})"),
         "invalid type: sequence, expected enum SegmentKind at line 1 column 48 (layers[0].toolpaths[0].kind)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": []}})"),
         "missing field `width_um` at line 1 column 80 (layers[0].toolpaths[0])"},
        {with_toolpath(R"({"path": {"points": []}, "width_um": 0})"),
         "missing field `kind` at line 1 column 77 (layers[0].toolpaths[0])"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [], "points": []}, "width_um": 0})"),
         "duplicate field `points` at line 1 column 89 (layers[0].toolpaths[0].path.points)"},
        {with_toolpath(R"({"kind": "Travel", "path": {}, "width_um": 0})"),
         "missing field `points` at line 1 column 67 (layers[0].toolpaths[0].path)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [{"x": 1}]}, "width_um": 0})"),
         "missing field `y` at line 1 column 85 (layers[0].toolpaths[0].path.points[0])"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [{"x": 1, "x": 2}]}, "width_um": 0})"),
         "duplicate field `x` at line 1 column 90 (layers[0].toolpaths[0].path.points[0].x)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [[1, 2, 3]]}, "width_um": 0})"),
         "invalid length 3, expected struct Point with 2 elements at line 1 column 86 (layers[0].toolpaths[0].path.points[0])"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [[1]]}, "width_um": 0})"),
         "invalid length 1, expected struct Point with 2 elements at line 1 column 80 (layers[0].toolpaths[0].path.points[0])"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [{"x": 1.5, "y": 2}]}, "width_um": 0})"),
         "invalid type: floating point `1.5`, expected i64 at line 1 column 86 (layers[0].toolpaths[0].path.points[0].x)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [{"x": 1, "y": "2"}]}, "width_um": 0})"),
         "invalid type: string \"2\", expected i64 at line 1 column 94 (layers[0].toolpaths[0].path.points[0].y)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": [7]}, "width_um": 0})"),
         "invalid type: integer `7`, expected struct Point at line 1 column 78 (layers[0].toolpaths[0].path.points[0])"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": []}, "width_um": 0, "flow_e": "1"})"),
         "invalid type: string \"1\", expected f64 at line 1 column 109 (layers[0].toolpaths[0].flow_e)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": []}, "width_um": 0, "flow_e": 1e999})"),
         "number out of range at line 1 column 111 (layers[0].toolpaths[0].flow_e)"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": []}, "width_um": 0, "flow_e": 1, "flow_e": null})"),
         "duplicate field `flow_e` at line 1 column 118 (layers[0].toolpaths[0].flow_e)"},
        {with_toolpath(R"(["Travel", [[]]])"),
         "invalid length 2, expected struct Toolpath with 3 or 4 elements at line 1 column 54 (layers[0].toolpaths[0])"},
        {with_toolpath(R"(["Travel", [[]], 1, null, 5])"),
         "invalid length 5, expected struct Toolpath with 3 or 4 elements at line 1 column 66 (layers[0].toolpaths[0])"},
        {with_toolpath(R"({"kind": "Travel", "path": {"points": []}, "width_um": 0, "x": [1,]})"),
         "trailing comma at line 1 column 105 (layers[0].toolpaths[0].x[0])"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// The text ends with the brace that closes the program, so each shorter prefix, the empty one
// included, is incomplete and must be refused with a position.
TEST(PlanJson, EveryTruncationFailsCleanly) {
    std::string t = kSampleText;
    for (std::size_t n = 0; n < t.size(); ++n) {
        auto p = lo_program_from_json(std::string_view(t).substr(0, n));
        ASSERT_FALSE(p.ok()) << n;
        EXPECT_NE(p.error().message.find(" at line "), std::string::npos);
    }
}

// The plan writer's text is what the generic Writer calls give, at any embedding depth.
using vesk::reference::write_generic;

std::string embedded(const lo::Program& p, int depth, bool generic) {
    json::Writer w;
    for (int k = 0; k < depth; ++k) {
        w.begin_array();
        // A number before the plan in each list makes the plan a later element, so the separator
        // in front of it is tested together with the indent.
        w.i64(k);
    }
    if (generic)
        write_generic(w, p);
    else
        write_lo_program(w, p);
    for (int k = 0; k < depth; ++k) w.end_array();
    return w.take();
}

// Plans in every writer-visible shape: the text reads back equal and writes back identical.
TEST(PlanJson, RandomRoundTrip) {
    std::mt19937_64 rng(7);
    auto any_i64 = [&]() -> int64_t {
        switch (rng() % 4) {
            case 0: return static_cast<int64_t>(rng());
            case 1: return static_cast<int64_t>(rng() % 2000) - 1000;
            case 2: return rng() % 2 ? INT64_MIN : INT64_MAX;
            default: return static_cast<int64_t>(rng() % 400000);
        }
    };
    for (int round = 0; round < 300; ++round) {
        lo::Program p;
        p.layers.resize(rng() % 4);
        for (auto& l : p.layers) {
            l.z_um = any_i64();
            l.toolpaths.resize(rng() % 4);
            for (auto& tp : l.toolpaths) {
                // 0 to 3 are the region kinds and 4 stands for a travel.
                int k = static_cast<int>(rng() % 5);
                tp.kind = k == 4 ? SegmentKind::travel() : SegmentKind::extrude(static_cast<RegionKind>(k));
                tp.path.points.resize(rng() % 5);
                for (auto& pt : tp.path.points) pt = {any_i64(), any_i64()};
                tp.width_um = any_i64();
                if (rng() % 3) {
                    uint64_t b = rng();
                    double v;
                    std::memcpy(&v, &b, 8);
                    // Non-finite flows are dropped, because they are written as null and would
                    // break the equality check below.
                    if (std::isfinite(v)) tp.flow_e = v;
                }
            }
        }
        std::string t = lo_program_to_json(p);
        // Written into reused storage, larger or smaller than the text and full of old text.
        ASSERT_EQ(lo_program_to_json(p, std::string(t.size() * 2 + 7, 'x')), t);
        // The storage passed in starts at a third of the needed size, so it has to grow, and none
        // of its old characters may remain.
        ASSERT_EQ(lo_program_to_json(p, std::string(t.size() / 3, '{')), t);
        auto back = lo_program_from_json(t);
        ASSERT_TRUE(back.ok()) << back.error().message;
        ASSERT_EQ(*back, p);
        ASSERT_EQ(lo_program_to_json(*back), t);
        // Depths 0, 70 and 140; at 140 the indent is already 280 spaces.
        int depth = static_cast<int>(rng() % 3) * 70;  // beyond the 256 spaces of one block
        ASSERT_EQ(embedded(p, depth, false), embedded(p, depth, true)) << depth;
    }
}

// Random damage to a valid text never crashes; what still reads writes back stably.
TEST(PlanJson, RandomMutationsReadOrFailCleanly) {
    std::mt19937_64 rng(99);
    const std::string base = kSampleText;
    const char alphabet[] = "{}[]\",:0123456789-+.eE \n\txyntrufalsTravelExtrudeSkin\\u";
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string t = base;
        int edits = 1 + static_cast<int>(rng() % 4);
        // Stops once the text is empty, as the position is drawn modulo its size.
        for (int e = 0; e < edits && !t.empty(); ++e) {
            std::size_t at = rng() % t.size();
            // The array size includes the terminating NUL, so 1 is taken off to leave it out of
            // the draw.
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
                case 0: t[at] = c; break;
                case 1: t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                case 2: t.erase(at, 1 + rng() % 8); break;
                // Cuts the text off at the chosen place, possibly to nothing.
                default: t.resize(at); break;
            }
        }
        auto p = lo_program_from_json(t);
        // Refusal is a normal outcome here, provided that the message gives a position. Damaged
        // texts that still read must give a plan that writes and reads back to the same value and
        // text.
        if (!p.ok()) {
            ASSERT_NE(p.error().message.find(" at line "), std::string::npos) << t;
            continue;
        }
        ++accepted;
        std::string out = lo_program_to_json(*p);
        auto back = lo_program_from_json(out);
        ASSERT_TRUE(back.ok()) << out;
        ASSERT_EQ(*back, *p);
        ASSERT_EQ(lo_program_to_json(*back), out);
    }
    // Shows that some damaged texts did read, so the round-trip checks above were really reached.
    EXPECT_GT(accepted, 0);
}

// Large plans are written by several workers into one buffer; the text is the same.
TEST(PlanJson, LargePlanWrittenInParallelIsTheSameText) {
    std::mt19937_64 rng(11);
    lo::Program p;
    p.layers.resize(37);
    for (auto& l : p.layers) {
        l.z_um = static_cast<int64_t>(rng() % 100000) - 500;
        l.toolpaths.resize(rng() % 60);
        // Layers have 0 to 59 toolpaths and toolpaths 0 to 299 points, so workers get uneven
        // shares, some of them possibly empty.
        for (auto& tp : l.toolpaths) {
            tp.kind = rng() % 3 ? SegmentKind::extrude(static_cast<RegionKind>(rng() % 4)) : SegmentKind::travel();
            tp.path.points.resize(rng() % 300);
            // Shifting x by 0 to 63 bits gives numbers of very different lengths and both signs,
            // while y is zero or negative. Text lengths are therefore hard to predict, and a wrong
            // position in the shared buffer would show.
            for (auto& pt : tp.path.points)
                pt = {static_cast<int64_t>(rng()) >> (rng() % 64), -static_cast<int64_t>(rng() % 300000)};
            tp.width_um = static_cast<int64_t>(rng() % 500);
            // Dividing by 7 gives flows with long fractions, which vary the text length further.
            if (rng() % 2) tp.flow_e = static_cast<double>(rng() % 100000) / 7.0;
        }
    }
    std::size_t points = 0;
    for (const auto& l : p.layers)
        for (const auto& tp : l.toolpaths) points += tp.path.points.size();
    // Fails loudly if a change to the sizes or the seed leaves the plan too small, as the test
    // would then quietly cover the single-worker path.
    ASSERT_GT(points, 100000u);  // the parallel path starts at 100k points
    for (int depth : {0, 3}) {
        std::string fast = embedded(p, depth, false);
        // The generic writer emits one value after another and serves as the reference for the
        // text put together by the workers.
        ASSERT_EQ(fast, embedded(p, depth, true)) << depth;
    }
    std::string t = lo_program_to_json(p);
    auto back = lo_program_from_json(t);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, p);
}

}  // namespace
