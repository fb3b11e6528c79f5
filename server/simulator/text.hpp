#pragma once
// Text rules of the simulated controller: number reading and printing, UTF-8
// code points and white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace simulator::text {

// A 64-bit floating-point number written in full: optional sign, digits with
// an optional point and exponent, or inf, infinity and nan in any case. A
// value too large for the type reads as infinity.
std::optional<double> parse_f64(std::string_view s);

// Decimal digits with an optional leading "+", within 0..65535.
std::optional<std::uint16_t> parse_u16(std::string_view s);

// Truncated toward zero, saturating at the ends of the type; NaN gives 0.
std::int64_t saturating_i64(double v);

// Exactly three decimals, rounded to the nearest (ties to even).
std::string fixed3(double v);

// Whole numbers without decimals, others in the shortest plain decimal that
// reads back as the same number; never in exponent form.
std::string shortest(double v);

// The code point at `pos` of valid UTF-8, advancing `pos` past it.
char32_t next_code_point(std::string_view s, std::size_t& pos);

bool is_white_space(char32_t c);

// White space trimmed from both ends of valid UTF-8.
std::string_view trim(std::string_view s);

}  // namespace simulator::text
