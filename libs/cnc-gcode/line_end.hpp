#pragma once
// Where a line of a program ends in a buffer of its bytes.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cnc_gcode::text {

// The first LF or CR in [p, stop), or stop. Sixteen bytes at a time where the
// processor compares them at once, then eight at a time: there a byte equal
// to LF or CR becomes zero after the exclusive or, and the lowest zero byte
// of the word is found exactly (bytes above it may show as zero too, which is
// why only the lowest is taken). Reads nothing outside [p, stop).
inline const char* line_end(const char* p, const char* stop) {
#if defined(__SSE2__)
  const __m128i lf16 = _mm_set1_epi8('\n');
  const __m128i cr16 = _mm_set1_epi8('\r');
  while (stop - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf16), _mm_cmpeq_epi8(v, cr16))));
    if (hits) return p + std::countr_zero(hits);
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (stop - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t lf = w ^ (ones * '\n');
      const std::uint64_t cr = w ^ (ones * '\r');
      const std::uint64_t hits = ((lf - ones) & ~lf & highs) | ((cr - ones) & ~cr & highs);
      if (hits) return p + std::countr_zero(hits) / 8;
      p += 8;
    }
  }
  while (p < stop && *p != '\n' && *p != '\r') ++p;
  return p;
}

}  // namespace cnc_gcode::text
