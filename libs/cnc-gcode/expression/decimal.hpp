#pragma once
// Reading decimal literals with correct rounding, shared by the tokenizer, the
// number conversion and parseFloat.

#include <cstddef>
#include <string_view>

namespace cnc_gcode::expression::decimal {

// Length of the longest prefix of `text` of the form: digits, optionally a point
// and digits (at least one digit in all), then optionally e or E, an optional
// sign and at least one digit. An exponent without digits is not taken. 0 when
// there is no such prefix.
std::size_t literal_length(std::string_view text);

// The value of a text that is exactly such a literal, rounded to nearest;
// overflow gives infinity, underflow zero.
double read(std::string_view literal);

}  // namespace cnc_gcode::expression::decimal
