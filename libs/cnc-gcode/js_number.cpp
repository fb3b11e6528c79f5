#include "cnc-gcode/js_number.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "cnc-gcode/white_space.hpp"

namespace cnc_gcode::js {

namespace {

constexpr unsigned max_decimals = 65534;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty()) return 0.0;

  std::size_t i = 0;
  bool negative = false;
  while (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  if (i > 1) return std::nullopt;

  const std::string_view body = t.substr(i);
  bool any_digit = false;
  bool nonzero_before_point = false;
  std::size_t points = 0;
  for (char c : body) {
    if (c == '.') {
      ++points;
    } else if (is_digit(c)) {
      any_digit = true;
      if (points == 0 && c != '0') nonzero_before_point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit || points > 1) return std::nullopt;

  double value = 0.0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a float is Infinity; too small (a fraction with hundreds of
    // leading zeros) is zero, as a JavaScript reader rounds them.
    value = nonzero_before_point ? HUGE_VAL : 0.0;
  } else if (ec != std::errc{} || end != last) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

namespace {

// The shortest round-trip digits of a finite, non-zero, positive `x`, and the
// decimal exponent n such that x = 0.d1d2...dk x 10^n.
struct Shortest {
  char digits[24];
  int count;
  int point;  // n
};

Shortest shortest(double x) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  // The form is d[.ddd]e(+|-)xx
  Shortest s{};
  const char* p = buf;
  s.digits[s.count++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') s.digits[s.count++] = *p++;
  }
  ++p;  // 'e'
  int exponent = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exponent);
  s.point = exponent + 1;
  return s;
}

}  // namespace

void append_number(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (x == 0) {
    out += '0';
    return;
  }
  if (x < 0) {
    out += '-';
    x = -x;
  }
  const Shortest s = shortest(x);
  const int k = s.count;
  const int n = s.point;
  if (k <= n && n <= 21) {
    out.append(s.digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(s.digits, n);
    out += '.';
    out.append(s.digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(s.digits, k);
  } else {
    out += s.digits[0];
    if (k > 1) {
      out += '.';
      out.append(s.digits + 1, k - 1);
    }
    out += 'e';
    const int e = n - 1;
    out += e < 0 ? '-' : '+';
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
  }
}

std::string number_to_string(double x) {
  std::string out;
  append_number(out, x);
  return out;
}

namespace {

// True when `x` (finite, positive) lies exactly halfway between two multiples
// of 10^-decimals: the lowest set bit of its significand weighs 2^-(decimals+1).
bool is_exact_tie(double x, unsigned decimals) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent;  // weight of the significand's lowest bit
  if (biased == 0) {
    exponent = -1074;
  } else {
    significand |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  if (significand == 0) return false;
  const int lowest = exponent + std::countr_zero(significand);
  return lowest == -static_cast<int>(decimals) - 1;
}

// Exact fixed printing of a finite, non-negative `x` with `decimals` digits.
void append_fixed(std::string& out, double x, unsigned decimals) {
  // Below 1e21 there are at most 21 digits before the point.
  const std::size_t room = 32 + decimals;
  const std::size_t at = out.size();
  out.resize(at + room);
  const auto r = std::to_chars(out.data() + at, out.data() + out.size(), x,
                               std::chars_format::fixed, static_cast<int>(decimals));
  out.resize(static_cast<std::size_t>(r.ptr - out.data()));
}

}  // namespace

std::string to_fixed(double x, unsigned decimals) {
  decimals = std::min(decimals, max_decimals);
  if (!std::isfinite(x) || std::fabs(x) >= 1e21) return number_to_string(x);
  std::string out;
  if (x < 0) {
    out += '-';
    x = -x;
  }
  x = std::fabs(x);  // negative zero prints without its sign
  if (!is_exact_tie(x, decimals)) {
    append_fixed(out, x, decimals);
    return out;
  }
  // A tie prints exactly with one more decimal, ending in 5; drop that 5 (and
  // the point when no decimals remain) and add one at the last digit.
  const std::size_t begin = out.size();
  append_fixed(out, x, decimals + 1);
  out.pop_back();
  if (decimals == 0) out.pop_back();
  std::size_t i = out.size();
  while (i > begin) {
    --i;
    if (out[i] == '.') continue;
    if (out[i] != '9') {
      ++out[i];
      return out;
    }
    out[i] = '0';
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(begin), '1');
  return out;
}

}  // namespace cnc_gcode::js

namespace cnc_gcode::number {

std::string format(double x, unsigned decimals) {
  std::string s = js::to_fixed(x, decimals);
  // Only a plain fixed text loses its trailing zeros: from 1e21 up the text is
  // in exponent form ("1.2e+30"), where they are digits of the exponent.
  if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

}  // namespace cnc_gcode::number
