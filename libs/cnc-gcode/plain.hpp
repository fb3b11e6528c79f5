#pragma once
// The fast reading of plain G-code lines: lines of ASCII letters, digits, ".",
// "+", "-", spaces and tabs only, which make up nearly all of a generated
// program. They read to exactly the words and codes the general reading
// (`tokens` over `strip_comments`) gives, to the bit, without building texts.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cnc-gcode/line.hpp"

namespace cnc_gcode::gcode {

// The words and codes (as `code_of` gives them) of a plain line, and its
// tokens when `tokens` is given; false, with nothing filled, for any other
// line (a comment, expression, `%`, `$`, block delete or any other byte) and
// for lines over 256 bytes. The first N word is skipped as `tokens` skips it.
bool plain_words(std::string_view bytes, std::vector<Token>* tokens, std::vector<Word>& words,
                 std::vector<std::int64_t>& g, std::vector<std::int64_t>& m);

// A word's number text read as `tokens` reads it, for texts of one optional
// sign, then digits and points: nothing unless there is at most one point and
// at least one digit.
std::optional<double> plain_number(std::string_view text);

// A line's code as `strip_comments` gives it (parentheses, nested, and
// everything from a `;` outside them dropped, then trimmed) for the lines
// whose bytes outside their comments are all plain: written into `out`, a
// view of it; nothing for any other line and for codes over 256 bytes. The
// comments may hold any bytes; `ascii` tells whether the whole line is ASCII,
// comments included, which decides whether its text is its bytes.
std::optional<std::string_view> plain_code(std::string_view bytes, char (&out)[256], bool& ascii);

// `code_of`, with the common range worked out inline.
[[gnu::always_inline]] inline std::int64_t plain_code(double value) {
  const double x = value * 10.0;
  // Below 2^52 the whole part and the fraction are both exact, so rounding
  // half away from zero is a comparison of the fraction; NaN goes below.
  if (x > -4503599627370496.0 && x < 4503599627370496.0) {
    const auto whole = static_cast<std::int64_t>(x);
    const double fraction = x - static_cast<double>(whole);
    return whole + (fraction >= 0.5) - (fraction <= -0.5);
  }
  return code_of(value);
}

}  // namespace cnc_gcode::gcode
