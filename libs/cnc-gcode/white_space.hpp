#pragma once
// Unicode White_Space as the G-code text functions skip and trim it: tab, line
// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Text is UTF-8; bytes that do not form one of these characters are never
// taken for white space, so any byte sequence is safe to pass.

#include <cstddef>
#include <string_view>

namespace cnc_gcode::text {

// The length in bytes of the white-space character that starts at `pos`, or 0
// when none starts there (also when `pos` is at or past the end).
inline std::size_t white_space_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) ? 1 : 0;
  const std::size_t left = s.size() - pos;
  if (b0 == 0xC2) {
    if (left < 2) return 0;
    const auto b1 = static_cast<unsigned char>(s[pos + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (left < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  const auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    if (b1 == 0x80) {
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
    }
    return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// The length in bytes of a white-space character that ends just before `end`,
// or 0 when none does.
inline std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0 || end > s.size()) return 0;
  if (white_space_at(s, end - 1) == 1) return 1;
  if (end >= 2 && white_space_at(s, end - 2) == 2) return 2;
  if (end >= 3 && white_space_at(s, end - 3) == 3) return 3;
  return 0;
}

// `s` without white space at either end; a view into `s`.
inline std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = white_space_at(s, begin)) begin += n;
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t n = white_space_before(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace cnc_gcode::text
