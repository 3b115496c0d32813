#include "vesk/json/number.hpp"

#include "vesk/json/digits.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace vesk::json {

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
        o = std::to_chars(o, o + 8, exp).ptr;
    }
    return o;
}

void append_i64(std::string& out, int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(detail::write_i64(buf, v) - buf));
}

void append_u64(std::string& out, uint64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(detail::write_u64(buf, v) - buf));
}

void append_fixed(std::string& out, double v, int decimals) {
    if (decimals < 0) decimals = 0;
    if (!std::isfinite(v)) {
        out.append("null", 4);
        return;
    }
    // Largest finite double has 309 integer digits.
    const std::size_t old = out.size();
    const std::size_t room = 320 + static_cast<std::size_t>(decimals);
    out.resize(old + room);
    char* first = out.data() + old;
    auto r = std::to_chars(first, first + room, v, std::chars_format::fixed, decimals);
    out.resize(r.ec == std::errc() ? old + static_cast<std::size_t>(r.ptr - first) : old);
}

bool parse_decimal(std::string_view text, double& out) {
    const char* p = text.data();
    const char* end = p + text.size();
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    const char* mant = p;
    int int_digits = 0, frac_digits = 0;
    // Decimal exponent of the first significant digit, to tell overflow from underflow.
    long long lead = 0;
    bool seen_nonzero = false;
    while (p < end && *p >= '0' && *p <= '9') {
        if (*p != '0' && !seen_nonzero) seen_nonzero = true;
        if (seen_nonzero) ++lead;
        ++int_digits;
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        while (p < end && *p >= '0' && *p <= '9') {
            if (!seen_nonzero) {
                if (*p != '0')
                    seen_nonzero = true;
                else
                    --lead;
            }
            ++frac_digits;
            ++p;
        }
    }
    if (int_digits + frac_digits == 0) return false;
    long long exp = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool eneg = false;
        if (p < end && (*p == '+' || *p == '-')) {
            eneg = *p == '-';
            ++p;
        }
        if (p == end || *p < '0' || *p > '9') return false;
        while (p < end && *p >= '0' && *p <= '9') {
            if (exp < 100000000) exp = exp * 10 + (*p - '0');
            ++p;
        }
        if (eneg) exp = -exp;
    }
    if (p != end) return false;
    double v = 0.0;
    auto r = std::from_chars(mant, end, v);
    if (r.ec == std::errc::result_out_of_range) {
        v = (seen_nonzero && lead + exp > 0) ? HUGE_VAL : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

}  // namespace vesk::json
