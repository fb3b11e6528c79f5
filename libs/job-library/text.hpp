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
#include "cnc-gcode/plain.hpp"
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
  // The same without the tokens, which are left empty: for the passes that
  // read only words and codes (analysis, estimate), which then build no
  // number texts.
  void assign_words(std::string_view bytes);

  // `text` trimmed of white space: how listed lines show a line.
  std::string shown() const;

  bool has_m(std::int64_t code) const;
  bool has_g(std::int64_t code) const;
};

// The words and codes of a plain line (ASCII letters, digits, ".", "+", "-",
// spaces and tabs only: no comment, expression, `%`, `$` or block delete), as
// `Parsed` would give them; false, with nothing filled, for any other line.
// Lines of this kind make up nearly all of a generated program, so reading
// them without building texts keeps the passes over a program fast.
using cnc_gcode::gcode::plain_words;

// An editor over the words of one parsed line. A rendered line keeps the
// number text of every word it did not touch and loses comments, the leading
// line number, the source's spacing and lower-case letters: it is plain ASCII.
class Rewrite {
 public:
  struct Item {
    char letter = 0;
    std::string text;  // the number as written, spaces inside dropped
    friend bool operator==(const Item&, const Item&) = default;
  };

  explicit Rewrite(const Parsed& line);

  // Gives the last word of `letter` the value printed with `decimals`, or
  // inserts one: X, Y and Z in axis order among the axis words, any other
  // letter at the end.
  void set(char letter, unsigned decimals, double value);
  // Puts `word` ("G1") in place of the first G0, G1, G2 or G3 however written,
  // or at the front when there is none.
  void set_motion(std::string_view word);
  // Drops every word of these letters.
  void remove(std::string_view letters);

  std::string render() const;

  bool changed() const { return changed_; }
  bool block_delete() const { return block_delete_; }
  const std::vector<Item>& words() const { return words_; }

 private:
  std::vector<Item> words_;
  bool block_delete_ = false;
  bool changed_ = false;
};

// `word`, a space and `line`.
std::string prefixed(std::string_view word, std::string_view line);

// `text` in the encoding of the source line `source`: UTF-8 when the source
// bytes are valid UTF-8, else one byte per character (its code below 256,
// otherwise "?").
std::string encode_like(std::string_view source, std::string_view text);

// One move cut at points along its way.
struct MoveLines {
  const Parsed* source = nullptr;
  // Put in place of the source's motion word on the first line.
  std::optional<std::string> motion;
  // Letters dropped from the first line.
  std::string removed;
  // The start of every further line, such as "G1".
  std::string prefix;
  // 3 in millimetre mode, 4 in inch mode.
  unsigned decimals = 3;
  // The position before the move, in the program's units and distance mode.
  schema::Xyz start;
  std::array<bool, 3> known{};
  bool relative = false;
  // The F value of the source line while inverse-time feed is in force.
  std::optional<double> feed;
};

// One line per point, in order: the first is the source line rewritten to
// reach the first point, the others are new lines of `prefix` and all three
// axes. In relative mode the increments are taken between printed points, so
// they add up exactly to the printed targets.
std::vector<std::string> move_lines(const MoveLines& spec, std::span<const schema::Xyz> points);

}  // namespace job_library::text
