#pragma once
// Standard Base64 (RFC 4648, "+" and "/") with strict decoding: no white
// space, no URL-safe characters, no bits left over in the last character.

#include <optional>
#include <string>
#include <string_view>

namespace push::base64 {

enum class Padding { required, absent };

// Decodes `text`; with `required` the text must be padded with "=" to a
// multiple of four characters, with `absent` it must hold no "=" at all.
std::optional<std::string> decode(std::string_view text, Padding padding);
// Encodes with "=" padding.
std::string encode(std::string_view bytes);

}  // namespace push::base64
