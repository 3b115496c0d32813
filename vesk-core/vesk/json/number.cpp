/*
 * Formats doubles and integers as decimal text and turns decimal text back into doubles, leaving
 * digit generation and the hard parsing cases to std::to_chars and std::from_chars. The appending
 * functions write into a small stack buffer, or for fixed point into the string's own storage, and
 * then set the final length. write_f64 takes the shortest scientific digits and lays them out
 * again in plain or exponent notation. parse_decimal tries a short digit run first, then a general
 * scan that checks the grammar, and calls from_chars when one exact operation cannot give the
 * result. The sign is split off at the start and applied last.
 */
#include "vesk/json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vesk::json {
namespace {

inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - 48u < 10u; }

}  // namespace

void append_f64(std::string& out, double v) {
    char buf[kMaxF64Chars];
    out.append(buf, static_cast<std::size_t>(write_f64(buf, v) - buf));
}

char* write_f64(char* o, double v) {
    if (!std::isfinite(v)) {
        std::memcpy(o, "null", 4);
        return o + 4;
    }
    if (v == 0.0) {
        if (std::signbit(v)) *o++ = '-';
        std::memcpy(o, "0.0", 3);
        return o + 3;
    }
    // Shortest round-trip digits in scientific form: "-d.ddde+XX".
    char sci[40];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = r.ptr;
    bool neg = *p == '-';
    if (neg) ++p;
    char digits[24];
    int n = 0;
    // Dropping the point leaves the value as digits[0].digits[1..n) times 10^exp: 1234.5 arrives
    // as 1.2345e+03 and gives the digits 12345, n = 5 and exp = 3.
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int exp = 0;
    ++p;  // 'e'
    bool eneg = *p == '-';
    ++p;  // sign
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (eneg) exp = -exp;

    if (neg) *o++ = '-';
    if (exp >= -5 && exp < 16) {
        if (exp >= 0) {
            int int_digits = exp + 1;
            // Integer places past the last digit are zeros: 1200.0 has the digits 12 and exp 3, so
            // four places give 1200 and the else branch below supplies the 0 after the point.
            for (int k = 0; k < int_digits; ++k) *o++ = k < n ? digits[k] : '0';
            *o++ = '.';
            if (n > int_digits) {
                std::memcpy(o, digits + int_digits, n - int_digits);
                o += n - int_digits;
            } else {
                *o++ = '0';
            }
        } else {
            *o++ = '0';
            *o++ = '.';
            // 0.0015 has the digits 15 and exp -3, so two zeros go between the point and the
            // digits.
            for (int k = 0; k < -exp - 1; ++k) *o++ = '0';
            std::memcpy(o, digits, n);
            o += n;
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, n - 1);
            o += n - 1;
        }
        *o++ = 'e';
        // Formatting exp as an int drops the plus sign and the padding zero of the scientific
        // form, so 1e+16 ends as 1e16 and 1e-06 as 1e-6.
        o = std::to_chars(o, o + 8, exp).ptr;
    }
    return o;
}

void append_i64(std::string& out, int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(write_i64(buf, v) - buf));
}

void append_u64(std::string& out, uint64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(write_u64(buf, v) - buf));
}

void append_fixed(std::string& out, double v, int decimals) {
    if (decimals < 0) decimals = 0;
    if (!std::isfinite(v)) {
        out.append("null", 4);
        return;
    }
    // Largest finite double has 309 integer digits.
    const std::size_t old = out.size();
    // 320 leaves room for a sign, the integer digits and the point. If to_chars fails, the string
    // returns to its old length.
    const std::size_t room = 320 + static_cast<std::size_t>(decimals);
    out.resize(old + room);
    char* first = out.data() + old;
    auto r = std::to_chars(first, first + room, v, std::chars_format::fixed, decimals);
    out.resize(r.ec == std::errc() ? old + static_cast<std::size_t>(r.ptr - first) : old);
}

bool parse_decimal(const char* p, const char* e, double& out) {
    bool neg = false;
    if (p != e && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    {
        // The usual short form, digits with at most one point and 15 digits in all, is exact
        // below 2^53 and takes the same single division as the general path below.
        uint64_t m = 0;
        int digits = 0, frac = -1;
        const char* q = p;
        for (; q != e; ++q) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(*q)) - 48u;
            if (d < 10) {
                m = m * 10 + d;
                ++digits;
                // frac is -1 until a point is met and counts the digits after it from then on:
                // 12.5 gives m = 125 and frac = 1, hence 125 / 10.
                frac += frac >= 0;
            } else if (*q == '.' && frac < 0) {
                frac = 0;
            } else {
                break;
            }
        }
        // m can wrap on a longer run, but it is used just for 15 digits or fewer; the general path
        // starts again from p.
        if (q == e && digits >= 1 && digits <= 15) {
            double v = static_cast<double>(m);
            if (frac > 0) v /= kExactPow10[frac];
            out = neg ? -v : v;
            return true;
        }
    }
    const char* mant = p;
    uint64_t m = 0;
    int64_t nd = 0;       // significant digits seen (kept or not)
    int kept = 0;         // significant digits held in m
    bool exact = true;    // no non-zero digit was dropped
    int64_t dexp = 0;     // m·10^dexp is the mantissa's value
    bool any = false;
    for (; p != e && is_digit(*p); ++p) {
        any = true;
        unsigned d = static_cast<unsigned>(*p - '0');
        if (nd == 0 && d == 0) continue;
        ++nd;
        // Nineteen digits always fit in 64 bits. A dropped integer digit raises dexp to keep the
        // scale, while a dropped fraction digit leaves it alone.
        if (kept < 19) {
            m = m * 10 + d;
            ++kept;
        } else {
            ++dexp;
            if (d) exact = false;
        }
    }
    if (p != e && *p == '.') {
        ++p;
        for (; p != e && is_digit(*p); ++p) {
            any = true;
            unsigned d = static_cast<unsigned>(*p - '0');
            // Zeros ahead of the first significant digit move the scale without using up room in
            // m: 0.005 ends with m = 5 and dexp = -3.
            if (nd == 0 && d == 0) {
                --dexp;
                continue;
            }
            ++nd;
            if (kept < 19) {
                m = m * 10 + d;
                ++kept;
                --dexp;
            } else if (d) {
                exact = false;
            }
        }
    }
    if (!any) return false;
    int64_t x = 0;
    if (p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool xneg = false;
        if (p != e && (*p == '+' || *p == '-')) {
            xneg = *p == '-';
            ++p;
        }
        if (p == e || !is_digit(*p)) return false;
        for (; p != e && is_digit(*p); ++p)
            if (x < 1000000000000LL) x = x * 10 + (*p - '0');  // saturates far beyond any double
        if (xneg) x = -x;
    }
    if (p != e) return false;
    // The first non-zero digit is always kept, so m == 0 means that the mantissa is zero whatever
    // the exponent says.
    if (m == 0) {
        out = neg ? -0.0 : 0.0;
        return true;
    }
    const int64_t ex = dexp + x;
    double v;
    if (exact && m <= (uint64_t{1} << 53) && ex >= -22 && ex <= 22) {
        // Both operands are exact doubles, so one IEEE operation rounds correctly.
        v = static_cast<double>(m);
        v = ex < 0 ? v / kExactPow10[-ex] : v * kExactPow10[ex];
    } else {
        auto r = std::from_chars(mant, e, v, std::chars_format::general);
        // from_chars leaves v unset here, so the decimal exponent tells overflow from underflow:
        // 1e400 has kept = 1 and ex = 400, which gives infinity.
        if (r.ec == std::errc::result_out_of_range) {
            // m has `kept` digits, so the value lies in [10^(kept-1+ex), 10^(kept+ex)).
            v = kept + ex > 0 ? HUGE_VAL : 0.0;
        } else if (r.ec != std::errc() || r.ptr != e) {
            return false;
        }
    }
    out = neg ? -v : v;
    return true;
}

bool parse_decimal(std::string_view text, double& out) {
    return parse_decimal(text.data(), text.data() + text.size(), out);
}

}  // namespace vesk::json
