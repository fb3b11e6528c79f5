#pragma once
// Case folding of protocol texts (hex digests, header names), which are ASCII
// by definition: no locale is consulted.

#include <string>
#include <string_view>

namespace support {

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace support
