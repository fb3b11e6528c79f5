#pragma once
// Copying the bytes of one line, which is mostly short.

#include <cstddef>
#include <cstring>

namespace cnc_gcode::text {

// `n` bytes from `from` to `to` (not overlapping), in blocks of a fixed size
// that the compiler moves inline, the last block overlapping the one before,
// rather than through a call: most program lines are 16 to 64 bytes long.
[[gnu::always_inline]] inline void short_copy(char* to, const char* from, std::size_t n) {
  if (n >= 16 && n <= 64) {
    // Written out: a loop of blocks is taken for a copy of any length and
    // turned back into a call or a string instruction, slow to start.
    std::memcpy(to, from, 16);
    if (n > 32) std::memcpy(to + 16, from + 16, 16);
    if (n > 48) std::memcpy(to + 32, from + 32, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(to, from, n);
  }
}

}  // namespace cnc_gcode::text
