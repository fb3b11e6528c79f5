/*
 * Checks and converts number texts without keeping any state, leaving JavaScript parsing and
 * formatting to cnc_gcode::js.
 */
#include "cnc-controller/numbers.hpp"

#include <charconv>
#include <cmath>

#include "cnc-controller/text.hpp"
#include "cnc-gcode/js_number.hpp"

namespace cnc_controller::numbers {

bool is_plain_setting_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = i;
  while (i < s.size() && text::is_digit(s[i])) ++i;
  // No digit was passed, so an empty text, a lone "-" and ".5" all end here.
  if (i == digits) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  std::size_t frac = ++i;
  while (i < s.size() && text::is_digit(s[i])) ++i;
  return i > frac && i == s.size();
}

std::optional<double> setting_number(std::string_view text) {
  std::string_view t = text::trim(text);
  if (!is_plain_setting_number(t)) return std::nullopt;
  return cnc_gcode::js::parse_number(t);
}

std::uint32_t to_uint32(double v) {
  if (!std::isfinite(v)) return 0;
  double m = std::fmod(std::trunc(v), 4294967296.0);
  // fmod keeps the sign of v: -1 stays -1 and becomes 4294967295 here. Casting a negative double
  // to unsigned would be undefined.
  if (m < 0) m += 4294967296.0;
  return static_cast<std::uint32_t>(m);
}

std::string rounded(double v, unsigned decimals) {
  std::string fixed = cnc_gcode::js::to_fixed(v, decimals);
  // Reading the fixed text back drops its padding zeros: "1.5000" becomes 1.5 and prints as "1.5".
  double back = 0;
  auto [end, ec] = std::from_chars(fixed.data(), fixed.data() + fixed.size(), back);
  if (ec != std::errc() || end != fixed.data() + fixed.size()) return fixed;  // NaN, Infinity
  return cnc_gcode::js::number_to_string(back);
}

}  // namespace cnc_controller::numbers
