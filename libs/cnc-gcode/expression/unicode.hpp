#pragma once
// Character rules shared by the expression modules: UTF-8 walking and the
// Unicode properties and case mappings, taken from ICU.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cnc_gcode::expression::unicode {

// Decodes UTF-8 into scalar values; a malformed sequence becomes U+FFFD.
std::vector<char32_t> decode(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);
std::string encode(const std::u32string_view chars);

// Number of scalar values in the text.
std::size_t length(std::string_view text);

// The scalar value at a character position, or nothing past the end.
std::optional<std::string> char_at(std::string_view text, std::size_t index);

// Unicode White_Space.
bool is_white_space(char32_t c);
// White_Space or U+FEFF, the set that number conversion skips.
inline bool is_js_space(char32_t c) { return c == 0xFEFF || is_white_space(c); }
// Alphabetic (letters and letter-like marks).
bool is_alphabetic(char32_t c);
// Alphabetic or numeric (decimal digits, letter numbers, other numbers).
bool is_alphanumeric(char32_t c);

// Full case mappings (one character may become several); nothing when the
// result would be longer than `max_bytes`.
std::optional<std::string> to_upper(std::string_view text, std::size_t max_bytes);
std::optional<std::string> to_lower(std::string_view text, std::size_t max_bytes);

// The text without leading and trailing White_Space (U+FEFF stays).
std::string_view trim_white_space(std::string_view text);
// The text without leading White_Space and U+FEFF.
std::string_view skip_js_space(std::string_view text);
// The text without White_Space and U+FEFF at either end.
std::string_view trim_js_space(std::string_view text);

// Compares two texts as sequences of UTF-16 code units: negative, 0, positive.
int compare_utf16(std::string_view a, std::string_view b);

}  // namespace cnc_gcode::expression::unicode
