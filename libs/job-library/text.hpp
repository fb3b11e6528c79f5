#pragma once
// One G-code line as the job library reads it, and the editing layer that
// stages use to change a line as little as they can.
//
// A `Parsed` gathers once what every pass over a program asks of a line: its
// decoded text, its `%` form, its comment-free code, whether it holds an
// expression that only the sender can work out, its words and its G and M
// codes in tenths (G38.2 is 382, M30 is 300).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cnc-gcode/line.hpp"
#include "job-library/schema.hpp"

namespace job_library::text {

using cnc_gcode::gcode::Builtin;
using cnc_gcode::gcode::Token;
using cnc_gcode::gcode::Word;

struct Parsed {
  // The bytes decoded: valid UTF-8 as it is, otherwise each byte as Latin-1.
  // Not trimmed.
  std::string text;
  // The `%` form of the trimmed text; none unless it starts with "%".
  std::optional<Builtin> builtin;
  // The text without comments, trimmed.
  std::string code;
  // A "[" in the code, or a `%` expression with text: worked out only when sent.
  bool has_expression = false;
  // Empty for expression lines and every `%` line; the first N word is never here.
  std::vector<Token> tokens;
  std::vector<Word> words;
  std::vector<std::int64_t> g;
  std::vector<std::int64_t> m;

  // The line from its bytes, without the line ending. Cannot fail.
  static Parsed parse(std::string_view bytes);
  // The same into an existing value, reusing its storage.
  void assign(std::string_view bytes);

  // `text` trimmed of white space: how listed lines show a line.
  std::string shown() const;

  bool has_m(std::int64_t code) const;
  bool has_g(std::int64_t code) const;
};

}  // namespace job_library::text
