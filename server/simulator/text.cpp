/*
 * Reads and prints numbers and trims UTF-8 text by rules that do not bend to partial input: a
 * number must fill its whole string or nothing is returned. Printing either fixes three decimals
 * or lays out the shortest round-trip digits without an exponent. Trimming decodes whole code
 * points and asks of each whether it is white space, so a multi-byte character is never cut.
 */
#include "server/simulator/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace simulator::text {

std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    // from_chars takes a leading minus but no plus, so the plus is removed by hand. Without this
    // test "+-1" would then read as -1.
    if (body.starts_with('-') || body.starts_with('+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // from_chars also takes "nan(...)"; a plain number has no parenthesis.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  const char* end = body.data() + body.size();
  auto [ptr, ec] = std::from_chars(body.data(), end, v);
  // Stopping early means trailing text: "1.2.3" stops at the second point and is refused.
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as (signed) zero, as strtod gives.
    std::string copy(body);
    // from_chars leaves v untouched when out of range, so strtod supplies the value; it needs the
    // terminated copy.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v never exceeds 655359 and cannot wrap, however long the input.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  // As a double this constant rounds to 2^63, the first value that does not fit, hence >=.
  // Converting it by cast would be undefined.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string fixed3(double v) { return fmt::format("{:.3f}", v); }

std::string shortest(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // The fewest significant digits that read back as the same number, laid
  // out as a plain decimal: hosts read these words as decimals, never with an
  // exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{:f}", v);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars refuses a plus sign, so the one in "1.5e+03" is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  // digits = d1 d2 d3 ...; the value is d1.d2d3... × 10^exponent.
  const int point = exponent + 1;  // digits before the decimal point
  // 0.0625 is 6.25e-02: digits 625, point -1, so one zero follows "0.". 1500 has digits 15 and
  // point 4, so two zeros are appended. 12.5 has point 2, which falls inside 125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[k]); };
  const char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  // C2 A0 gives 2 << 6 | 0x20, which is 0xA0. A sequence cut short by the end of the text fails
  // this and the later length tests too.
  if (c < 0xE0 && pos + 1 < s.size()) {
    char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if (c < 0xF0 && pos + 2 < s.size()) {
    char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  if (pos + 3 < s.size()) {
    char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
                 (b(pos + 3) & 0x3F);
    pos += 4;
    return r;
  }
  // Consuming the rest guarantees progress, so loops that step through the text always end.
  pos = s.size();
  return 0xFFFD;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The result is a view into the argument, so the caller must keep that text alive.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = start;  // one past the last character that is not white space
  // Inner spaces are passed over and end moves only after a visible character. Text of nothing but
  // white space leaves start at its end and gives an empty view.
  for (std::size_t pos = start; pos < s.size();) {
    const char32_t c = next_code_point(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(start, end - start);
}

}  // namespace simulator::text
