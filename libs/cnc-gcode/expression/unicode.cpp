/*
 * Reads and writes UTF-8 one Unicode scalar value at a time and builds counting, indexing,
 * trimming, case mapping and ordering on top of that. Reading goes through next(), which advances
 * on any input, so the loops over a text end even when its bytes are malformed; writing goes
 * through append_utf8(). ASCII is answered directly, and ICU supplies the character properties and
 * case mappings for the rest. The trimming functions return views into the caller's text, which
 * must outlive them, while the others return values of their own.
 */
#include "cnc-gcode/expression/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace cnc_gcode::expression::unicode {
namespace {

// Reads one scalar value at `i` and advances past it; malformed input gives
// U+FFFD and advances by one byte.
char32_t next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Gives the six payload bits of the k-th byte after the first, or -1 when it is missing or is
  // not a continuation byte. The callers chain these, so one failure makes the later ones -1 too.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes. For é, C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      const char32_t c = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      // Rejects values that fit in fewer bytes, such as E0 80 80, and the surrogate range.
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        i += 3;
        return c;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = c1 >= 0 ? cont(2) : -1;
    const int c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      const char32_t c =
          static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        i += 4;
        return c;
      }
    }
  }
  // Each failed branch ends here. Advancing by one byte lets the following bytes be read afresh:
  // E2 82 41 gives U+FFFD, U+FFFD and then 'A', so no valid character is swallowed.
  ++i;
  return 0xFFFD;
}

// Position after the last character of `s` that `keep` rejects, scanning from the end.
template <class Pred>
std::size_t trim_end(std::string_view s, Pred skip) {
  // Walk forward, remembering the end of the last character that is not skipped.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    const char32_t c = next(s, i);
    // A skipped character in the middle stays, because a later kept one moves the end past it. If
    // all are skipped the end remains 0.
    if (!skip(c)) end = i;
  }
  return end;
}

template <class Pred>
std::size_t trim_start(std::string_view s, Pred skip) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Reads with a copy of the position, so i stays in front of the first character that is kept.
    std::size_t j = i;
    if (!skip(next(s, j))) break;
    i = j;
  }
  return i;
}

template <class Pred>
std::string_view trim_both(std::string_view s, Pred skip) {
  const std::size_t start = trim_start(s, skip);
  s.remove_prefix(start);
  return s.substr(0, trim_end(s, skip));
}

enum class Case { upper, lower };

// Gives nothing when the result would exceed max_bytes or when an ICU call fails.
std::optional<std::string> map_case(std::string_view text, std::size_t max_bytes, Case which) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // ASCII mapping keeps the length, so the limit can be tested before anything is copied.
    if (text.size() > max_bytes) return std::nullopt;
    std::string out(text);
    for (char& ch : out) {
      if (which == Case::upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      if (which == Case::lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return out;
  }
  // Through UTF-16 for ICU. Malformed input was already replaced when the
  // text was built, so conversion errors only mean "too large".
  std::string clean;
  // Decoding and encoding again gives ICU well-formed UTF-8, with U+FFFD in place of each
  // malformed byte.
  for (std::size_t i = 0; i < text.size();) append_utf8(clean, next(text, i));
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // ICU takes lengths as int32_t. Stopping at a quarter of the maximum keeps the three times
  // larger buffer below within that range.
  if (clean.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // UTF-16 never needs more units than UTF-8 needs bytes; the extra one leaves room for a
  // terminator.
  std::u16string src(clean.size() + 1, u'\0');
  u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), static_cast<int32_t>(src.size()), &len16,
                clean.data(), static_cast<int32_t>(clean.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  src.resize(static_cast<std::size_t>(len16));
  // Case mapping can lengthen a text, as ß becomes SS in upper case, so the buffer allows three
  // units for each input unit.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  err = U_ZERO_ERROR;
  const int32_t n =
      which == Case::upper
          ? u_strToUpper(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                         reinterpret_cast<const UChar*>(src.data()),
                         static_cast<int32_t>(src.size()), "", &err)
          : u_strToLower(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                         reinterpret_cast<const UChar*>(src.data()),
                         static_cast<int32_t>(src.size()), "", &err);
  if (U_FAILURE(err) || n > static_cast<int32_t>(dst.size())) return std::nullopt;
  // One UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8,
              reinterpret_cast<const UChar*>(dst.data()), n, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<std::size_t>(len8));
  // Tested on the result, since the mapping may have changed the length.
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

}  // namespace

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // No character is shorter than a byte, so this is an upper bound and the vector does not have to
  // grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(next(text, i));
  return out;
}

// Picks the shortest form by range. It does not check for surrogates or values above U+10FFFF, so
// callers must pass scalar values. 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(const std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Counts scalar values, not bytes or UTF-16 units: 😀 counts as 1, and so does each malformed byte.
std::size_t length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next(text, i);
  return n;
}

// The index counts characters, so each call walks from the start. An index at or past the end
// gives nothing.
std::optional<std::string> char_at(std::string_view text, std::size_t index) {
  std::size_t i = 0;
  for (std::size_t k = 0; i < text.size(); ++k) {
    const char32_t c = next(text, i);
    if (k == index) {
      std::string out;
      append_utf8(out, c);
      return out;
    }
  }
  return std::nullopt;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (is_alphabetic(c)) return true;
  // Beyond letters this accepts decimal digits of any script, letter numbers and other numbers
  // such as ², so the tokenizer takes `x²` as one name.
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<std::string> to_upper(std::string_view text, std::size_t max_bytes) {
  return map_case(text, max_bytes, Case::upper);
}
std::optional<std::string> to_lower(std::string_view text, std::size_t max_bytes) {
  return map_case(text, max_bytes, Case::lower);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_both(text, is_white_space);
}
std::string_view skip_js_space(std::string_view text) {
  return text.substr(trim_start(text, is_js_space));
}
std::string_view trim_js_space(std::string_view text) { return trim_both(text, is_js_space); }

int compare_utf16(std::string_view a, std::string_view b) {
  // UTF-8 byte order equals scalar order; only characters above U+FFFF, which
  // UTF-16 writes as surrogates (below U+E000), sort differently.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t x = next(a, i);
    const char32_t y = next(b, j);
    if (x == y) continue;
    auto first_unit = [](char32_t c) -> char32_t {
      // Gives the high surrogate for characters above U+FFFF. U+1F600 becomes 0xD800 + 0x3D =
      // 0xD83D and so sorts before U+FF5E, although its scalar value is larger.
      return c >= 0x10000 ? 0xD800 + ((c - 0x10000) >> 10) : c;
    };
    const char32_t ux = first_unit(x), uy = first_unit(y);
    if (ux != uy) return ux < uy ? -1 : 1;
    // Same high surrogate: the low surrogates decide, in scalar order.
    return x < y ? -1 : 1;
  }
  // One text is a prefix of the other, and the longer one sorts last.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace cnc_gcode::expression::unicode
