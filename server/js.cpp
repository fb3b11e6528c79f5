/*
 * Converts JSON values to numbers and truth values after the manner of JavaScript. The number
 * conversion branches on the JSON type, hands strings to a strict text parser and calls itself for
 * a one-element array. What has no numeric meaning becomes NaN rather than an error, so callers
 * must expect it. The truth test reuses the number conversion for numeric values.
 */
#include "server/js.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "cnc-gcode/white_space.hpp"
#include "json/value.hpp"

namespace js {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double from_text(std::string_view text) {
  text = cnc_gcode::text::trim(text);
  // Text that is empty or only white space counts as 0, not as NaN.
  if (text.empty()) return 0;
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The first sign is already removed, and from_chars would accept a minus here, so "+-5" has to
  // be refused by hand.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) return kNaN;
  if (body == "Infinity") return negative ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity();
  if (body.empty()) return kNaN;
  const char first = body[0];
  // Keeps out words such as "inf" and "nan", which from_chars would read as numbers.
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) return kNaN;
  // Only decimal digits, one point and an exponent belong to a number here.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return kNaN;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text must be used up: "1.5.2" stops after 1.5 and "12e" after 12, so both give NaN.
  if (end != body.data() + body.size()) return kNaN;
  if (ec == std::errc::result_out_of_range) {
    // Too large overflows to an infinity, too small to zero, as JavaScript does.
    value = std::string(body).find_first_of("eE") != std::string::npos &&
                    std::string(body).find("e-") != std::string::npos
                ? 0.0
                : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return kNaN;
  }
  return negative ? -value : value;
}

}  // namespace

double number(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null: return 0;
    case json::Value::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case json::Value::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case json::Value::value_t::number_float: return value.get<double>();
    case json::Value::value_t::string: return from_text(value.get_ref<const std::string&>());
    case json::Value::value_t::array:
      // An empty array gives 0, ["5"] gives 5 and [1,2] gives NaN.
      if (value.empty()) return 0;
      if (value.size() == 1 && !value[0].is_array() && !value[0].is_object()) return number(value[0]);
      return kNaN;
    default: return kNaN;
  }
}

bool truthy(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null: return false;
    case json::Value::value_t::boolean: return value.get<bool>();
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: {
      const double d = number(value);
      // NaN compares unequal to 0, so it needs its own check to count as false.
      return d != 0 && !std::isnan(d);
    }
    case json::Value::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::Value::value_t::discarded: return false;
    // Arrays and objects are true even when empty.
    default: return true;
  }
}

}  // namespace js
