/*
 * Finds how much of a text is a decimal literal and converts such a literal to a double.
 * `literal_length` only scans; `read` relies on getting exactly what that scan accepts, without a
 * sign. The conversion is left to std::from_chars, and the rest of `read` handles its range
 * errors.
 */
#include "cnc-gcode/expression/decimal.hpp"

#include <charconv>
#include <limits>

namespace cnc_gcode::expression::decimal {
namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::size_t literal_length(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  // "5." counts as two characters and ".5" is accepted, but a lone point gives 0.
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j, ++digits;
    if (digits == 0) return 0;
    i = j;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < s.size() && is_digit(s[j])) ++j;
    // Without exponent digits `i` stays before the e, so "1e+" has length 1.
    if (j > exp_start) i = j;
  }
  return i;
}

double read(std::string_view s) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc()) return value;
  // Out of range: decide between overflow and underflow from the decimal
  // exponent of the first significant digit.
  long long position = 0;  // power of ten of the first significant digit
  bool seen_point = false, found = false;
  std::size_t i = 0;
  long long integer_digits = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (!found && s[i] != '0') {
      found = true;
      // For "0.001" the 1 is at index 4 with one integer digit, giving -3.
      position = seen_point ? -(static_cast<long long>(i) - integer_digits) : 0;
    }
    if (!seen_point) ++integer_digits;
  }
  if (!found) return 0;
  if (position == 0) {
    // The first significant digit is in the integer part: count the digits after it.
    long long leading = 0;
    for (std::size_t k = 0; k < s.size() && s[k] != '.' && s[k] != 'e' && s[k] != 'E'; ++k) {
      if (s[k] == '0' && leading == 0) continue;
      ++leading;
    }
    position = leading - 1;
  }
  long long exponent = 0;
  if (i < s.size()) {
    std::size_t j = i + 1;
    bool negative = false;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
    for (; j < s.size(); ++j) {
      // Stops growing at a billion, so a long exponent cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[j] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is already known not to fit, so the sign suffices: "1e400" gives 400 and infinity,
  // "0.001e-400" gives -403 and zero.
  return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace cnc_gcode::expression::decimal
