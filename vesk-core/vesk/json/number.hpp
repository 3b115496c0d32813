// Number formatting and parsing shared by the JSON layer and the G-code emitter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::json {

// Shortest decimal that reads back to the same double: plain notation with at least one
// digit after the point for 1e-5 <= |v| < 1e16 ("1.0", "0.00001"), exponent notation
// otherwise ("1e-6", "1.5e16"); zero as "0.0" ("-0.0" for negative zero).
// Non-finite values are written as "null".
void append_f64(std::string& out, double v);
// The same form written at `out`, which must have room for kMaxF64Chars; returns the end.
inline constexpr std::size_t kMaxF64Chars = 32;
char* write_f64(char* out, double v);
void append_i64(std::string& out, int64_t v);
void append_u64(std::string& out, uint64_t v);
// Correctly rounded fixed-point with exactly `decimals` digits after the point.
void append_fixed(std::string& out, double v, int decimals);
// Correctly rounded decimal parse of the whole text (sign, digits, point, exponent);
// false when the text is not such a number. Overflow gives +-inf, underflow 0.
bool parse_decimal(std::string_view text, double& out);

}  // namespace vesk::json
