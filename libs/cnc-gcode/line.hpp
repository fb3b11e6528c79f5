#pragma once
// One line of a G-code program or command, as text and as words. The lowest
// layer of the G-code library: pure functions on strings, safe on any bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cnc_gcode::gcode {

// One word of a line as `tokens` finds it.
struct Token {
  char letter = 0;              // always an upper-case ASCII letter
  std::optional<double> value;  // absent when `text` is not a number
  std::string text;             // the number's characters as they stood

  friend bool operator==(const Token&, const Token&) = default;
};

// The letter and value of a word, without its text.
struct Word {
  char letter = 0;
  std::optional<double> value;

  friend bool operator==(const Word&, const Word&) = default;
};

// What a `%` line asks for.
struct Builtin {
  enum class Kind { Message, Wait, Expression };
  Kind kind = Kind::Expression;
  // The message text, the argument of the wait, or the expression.
  std::string text;

  friend bool operator==(const Builtin&, const Builtin&) = default;
};

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The text of a line's bytes: the bytes themselves when they are valid UTF-8,
// otherwise every byte read as the Latin-1 character of the same value.
std::string decode(std::string_view bytes);
// The same without a copy for valid UTF-8: gives `bytes` itself, or the
// Latin-1 reading written into `storage`.
std::string_view decode(std::string_view bytes, std::string& storage);

// The line without its comments (parentheses, nested, and everything from a
// `;` outside them), trimmed of white space.
std::string strip_comments(std::string_view line);

// The words of comment-free code in line order. White space is ignored, `$`
// commands, `*` checksums and the first N word give no words, `%` and `{` end
// the scan.
std::vector<Token> tokens(std::string_view code);
// The same into `out` (cleared first), so a caller can reuse its storage.
void tokens(std::string_view code, std::vector<Token>& out);

// The words of the tokens, in order.
std::vector<Word> words_of(std::span<const Token> tokens);
void words_of(std::span<const Token> tokens, std::vector<Word>& out);

// What a `%` line asks for; nothing when the line does not start with `%`.
std::optional<Builtin> builtin(std::string_view line);

// The dwell line "G4 P<seconds>" that stands for the argument of `%wait`
// (0.5 seconds when it has no number or the number is 0).
std::string wait_dwell(std::string_view argument);

// The line with every M6 word (M6, M06, ...) put into parentheses.
std::string comment_out_m6(std::string_view line);

// The same as code_of for any value, by the library's rounding.
std::int64_t code_of_far(double value);

// A word's value as a code: times ten, rounded half away from zero, saturated
// to the 64-bit range, NaN as 0. G38.2 is 382, M30 is 300.
inline std::int64_t code_of(double value) {
  // Codes read on every line are small: their rounding is done here, without
  // a library call. Below 2^50 the truncated value and the fraction left are
  // exact, so the result is the library's rounding.
  const double r = value * 10.0;
  if (r > -1e15 && r < 1e15) {
    auto whole = static_cast<std::int64_t>(r);
    const double rest = r - static_cast<double>(whole);
    if (rest >= 0.5) ++whole;
    else if (rest <= -0.5) --whole;
    return whole;
  }
  return code_of_far(value);
}

// The codes of the words with that letter and a value, in line order.
std::vector<std::int64_t> codes_of(std::span<const Word> words, char letter);
void codes_of(std::span<const Word> words, char letter, std::vector<std::int64_t>& out);

}  // namespace cnc_gcode::gcode
