#pragma once
// Number texts the controller reads from settings and writes into lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cnc_controller::numbers {

// A setting value that is a number: after trimming, an optional '-', digits,
// and optionally '.' followed by digits (1, -5, 0.010; not 1., .5, 1e3, +1).
std::optional<double> setting_number(std::string_view text);

// True when `text` is exactly such a number, without surrounding blanks.
bool is_plain_setting_number(std::string_view text);

// JavaScript's ToUint32: truncate toward zero, then modulo 2^32; NaN and
// infinities give 0.
std::uint32_t to_uint32(double v);

// `v` rounded to `decimals` places and printed the JavaScript way:
// with 4 places 1.5 gives 1.5, 2 gives 2, 1.23456 gives 1.2346.
std::string rounded(double v, unsigned decimals);

}  // namespace cnc_controller::numbers
