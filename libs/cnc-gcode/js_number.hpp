#pragma once
// Numbers read and printed the way JavaScript does it, so that every number the
// server writes into a line, an event or a produced program has the text a
// JavaScript program would give it.

#include <optional>
#include <string>
#include <string_view>

namespace cnc_gcode::js {

// A plain decimal number: the text trimmed of white space, the empty text as 0,
// at most one leading sign, then only ASCII digits and points, read rounded to
// nearest. Exponents, hexadecimal prefixes, Infinity, inner spaces and commas
// are not numbers; neither are ".", "-" or "1.2.3". Absent: not a number.
std::optional<double> parse_number(std::string_view text);

// JavaScript's String(x): the shortest digits that read back to `x`, plain from
// 1e-6 up to below 1e21, exponent form ("1e+21", "1.5e-7") outside that.
std::string number_to_string(double x);

// JavaScript's x.toFixed(decimals): exactly `decimals` digits after the point,
// the float's exact binary value rounded to nearest with exact ties going away
// from zero; NaN, infinities and magnitudes from 1e21 print as number_to_string.
// Counts up to 65,534 are supported; larger ones are treated as 65,534.
std::string to_fixed(double x, unsigned decimals);

// Appends what number_to_string gives to `out` (no temporary string).
void append_number(std::string& out, double x);

}  // namespace cnc_gcode::js

namespace cnc_gcode::number {

// js::to_fixed with trailing zeros after the point and then a bare point
// removed, and "-0" turned into "0": with 3 decimals 1.5 gives "1.5", 2 gives
// "2", -0.0001 gives "0", 100 gives "100".
std::string format(double x, unsigned decimals);

}  // namespace cnc_gcode::number
