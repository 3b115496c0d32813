// The numeric kernel: decimal parsing and number formatting for every reader and writer
// of the core (the JSON layer, the plan and voxel writers, the G-code front end and emitter).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/json/digits.hpp"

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

// 10^0 .. 10^22, every one an exact double: an integer m <= 2^53 scaled by one of them
// with a single multiplication or division is correctly rounded.
inline constexpr double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Correctly rounded decimal parse of the whole of [p, e):
//   [+-] (digits [. [digits]] | . digits) [(e|E) [+-] digits]
// so "+1", "5.", ".5" and "1e3" are numbers and "", ".", "e3", "1e" are not (false).
// Overflow gives +-inf, underflow +-0. Linear in the length. Both the JSON reader (which
// checks its stricter grammar first) and the G-code front end read numbers through it.
bool parse_decimal(const char* p, const char* e, double& out);
bool parse_decimal(std::string_view text, double& out);

}  // namespace vesk::json
