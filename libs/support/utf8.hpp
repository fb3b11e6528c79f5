#pragma once
// UTF-8 checks shared by everything that turns outside bytes into text.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);

// The bytes with each maximal ill-formed part replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The length of the well-formed sequence starting at `at`, or 0 when none
// starts there (then `bad` is the length of the ill-formed part to skip).
std::size_t utf8_sequence(std::string_view bytes, std::size_t at, std::size_t* bad = nullptr);

}  // namespace support
