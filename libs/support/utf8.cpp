/*
 * Validates and repairs UTF-8 on top of one routine that judges a single sequence at a given
 * offset. Validation stops at the first ill-formed part, while repair uses the reported length, at
 * least 1, to step over it and go on.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace support {

namespace {

// Whether the eight bytes at `p` are all ASCII.
bool ascii8(const char* p) {
  std::uint64_t chunk;
  // Copied because `p` may be unaligned; byte order does not matter, as the mask tests the top bit
  // of each byte.
  std::memcpy(&chunk, p, 8);
  return (chunk & 0x8080808080808080ULL) == 0;
}

}  // namespace

// `at` must be below s.size(), since the lead byte is read unchecked.
std::size_t utf8_sequence(std::string_view s, std::size_t at, std::size_t* bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
  const unsigned char lead = b(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // Narrowing the second byte refuses overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    if (bad) *bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const bool in_range = at + k < s.size() &&
                          (k == 1 ? (b(k) >= lo && b(k) <= hi) : (b(k) >= 0x80 && b(k) <= 0xBF));
    if (!in_range) {
      // For E2 82 followed by 'b', k is 2: both bytes are skipped together and 'b' is judged
      // afresh.
      if (bad) *bad = k;
      return 0;
    }
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII, the common case for program files, eight bytes at a time.
    if (s.size() - i >= 8 && ascii8(s.data() + i)) {
      i += 8;
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

}  // namespace support
