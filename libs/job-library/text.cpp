/*
 * Reads a line of G-code into its text, its code without comments, its words and its G and M
 * numbers, and writes changed lines back. Reading tries the cheap way for plain lines first, then
 * plain code with comments, then the general functions. Rewrite copies the tokens of a parsed
 * line, changes them as a list and joins them again; move_lines uses it for the first line of a
 * split move and builds the later lines from a prefix. Rewriting needs the tokens, so the line
 * must come from parse or assign: assign_words leaves them empty.
 */
#include "job-library/text.hpp"

#include <algorithm>
#include <cstring>

#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/short_copy.hpp"
#include "cnc-gcode/white_space.hpp"

namespace job_library::text {

namespace gc = cnc_gcode::gcode;

Parsed Parsed::parse(std::string_view bytes) {
  Parsed p;
  p.assign(bytes);
  return p;
}

namespace {

// `to` holding a copy of `from` without the general assignment's checks for
// overlapping storage: the texts of a line are copied twice per line.
void text_copy(std::string& to, std::string_view from) {
  // The callback fills the raw storage and returns the final length. `from` must not view `to`,
  // whose storage may move or be overwritten here.
  to.resize_and_overwrite(from.size(), [from](char* p, std::size_t) {
    cnc_gcode::text::short_copy(p, from.data(), from.size());
    return from.size();
  });
}

// A plain line trimmed: the only white space it can hold is spaces and tabs.
[[gnu::always_inline]] inline std::string_view trim_plain(std::string_view line) {
  // Most lines start and end with a word.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The empty test comes first because front and back need at least one character.
  if (line.empty() || (!blank(line.front()) && !blank(line.back()))) return line;
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  // A line of blanks alone ends with begin equal to end and gives an empty view.
  return line.substr(begin, end - begin);
}

// The text of a line's bytes, as `decode` gives it.
void decoded_text(std::string& text, std::string_view bytes) {
  std::string storage;
  // A view that starts at the input means nothing was converted, so the bytes are copied.
  // Otherwise the result is moved out of `storage`, and `decoded` must not be used after that.
  const std::string_view decoded = gc::decode(bytes, storage);
  if (decoded.data() == bytes.data())
    text.assign(bytes);
  else
    text = std::move(storage);
}

// A line with comments whose code is plain: the comments are dropped into a
// buffer and the rest read as a plain line. Such a line has no `%` form and
// no expression, since neither `%` nor `[` is plain. False, with nothing
// filled, for any other line.
bool assign_commented(Parsed& p, std::string_view bytes, std::vector<Token>* tokens) {
  // The code found may be a view into this buffer, so it has to be copied into p.code before the
  // function returns.
  char buffer[256];
  bool ascii = false;
  const auto code = gc::plain_code(bytes, buffer, ascii);
  if (!code || !plain_words(*code, tokens, p.words, p.g, p.m)) return false;
  // Plain code says nothing about the comments, which may hold other bytes; then the text has to
  // be decoded.
  if (ascii)
    text_copy(p.text, bytes);
  else
    decoded_text(p.text, bytes);
  p.builtin.reset();
  text_copy(p.code, *code);
  p.has_expression = false;
  return true;
}

// Any other line: decoded, its comments stripped and its words read by the
// general functions.
void assign_general(Parsed& p, std::string_view bytes) {
  // The text comes first because both the builtin and the code are derived from it.
  decoded_text(p.text, bytes);
  p.builtin = gc::builtin(cnc_gcode::text::trim(p.text));
  p.code = gc::strip_comments(p.text);
  // Cleared before the early returns below, so that a reused object does not keep the words of the
  // line before.
  p.tokens.clear();
  p.words.clear();
  p.g.clear();
  p.m.clear();
  p.has_expression = false;
  // Looks at the code without comments, so a bracket inside a comment does not count. A line with
  // an expression gets no words, since its values are not plain numbers.
  if (p.code.find('[') != std::string::npos) {
    p.has_expression = true;
    return;
  }
  if (p.builtin) {
    p.has_expression = p.builtin->kind == Builtin::Kind::Expression && !p.builtin->text.empty();
    return;
  }
  gc::tokens(p.code, p.tokens);
  p.words.reserve(p.tokens.size());
  for (const auto& t : p.tokens) {
    p.words.push_back(Word{t.letter, t.value});
    // A word without a readable value stays in `words` but adds no G or M number.
    if (!t.value) continue;
    if (t.letter == 'G')
      p.g.push_back(gc::code_of(*t.value));
    else if (t.letter == 'M')
      p.m.push_back(gc::code_of(*t.value));
  }
}

}  // namespace

// Passes no token list, which spares collecting the token texts when just words and codes are
// wanted. The tokens are cleared on each path, also after assign_general has filled them.
void Parsed::assign_words(std::string_view bytes) {
  if (plain_words(bytes, nullptr, words, g, m)) {
    tokens.clear();
    text_copy(text, bytes);
    builtin.reset();
    text_copy(code, trim_plain(bytes));
    has_expression = false;
    return;
  }
  if (!assign_commented(*this, bytes, nullptr)) assign_general(*this, bytes);
  tokens.clear();
}

// Replaces the whole content, so one object can serve line after line. `bytes` must not view this
// object's own strings, which are overwritten here.
void Parsed::assign(std::string_view bytes) {
  if (plain_words(bytes, &tokens, words, g, m)) {
    text_copy(text, bytes);
    builtin.reset();
    text_copy(code, trim_plain(bytes));
    has_expression = false;
    return;
  }
  if (assign_commented(*this, bytes, &tokens)) return;
  assign_general(*this, bytes);
}

std::string Parsed::shown() const { return std::string(cnc_gcode::text::trim(text)); }

// The number is in the scale of code_of, where G1 is 10 and not 1; the same holds for has_g.
bool Parsed::has_m(std::int64_t c) const { return std::find(m.begin(), m.end(), c) != m.end(); }
bool Parsed::has_g(std::int64_t c) const { return std::find(g.begin(), g.end(), c) != g.end(); }

}  // namespace job_library::text

#include <cmath>
#include <cstdlib>

#include "cnc-gcode/js_number.hpp"

namespace job_library::text {

namespace {

bool is_axis(char c) { return c == 'X' || c == 'Y' || c == 'Z'; }

// The value a reader of the printed number gets: 0.1234 with three decimals comes back as 0.123.
double printed(double value, unsigned decimals) {
  const std::string t = cnc_gcode::js::to_fixed(value, decimals);
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

// Keeps copies of the token texts, so words that are not changed keep their spelling and `line`
// may go away afterwards. The leading slash is held apart from the words, so a word inserted at
// the front still comes after it.
Rewrite::Rewrite(const Parsed& line) {
  words_.reserve(line.tokens.size() + 2);
  for (const auto& t : line.tokens) words_.push_back(Item{t.letter, t.text});
  block_delete_ = !line.code.empty() && line.code.front() == '/';
}

void Rewrite::set(char letter, unsigned decimals, double value) {
  changed_ = true;
  std::string number = cnc_gcode::number::format(value, decimals);
  // Searched from the back, so when a letter occurs twice its last word is the one changed.
  for (auto it = words_.rbegin(); it != words_.rend(); ++it) {
    if (it->letter == letter) {
      it->text = std::move(number);
      return;
    }
  }
  std::size_t at = words_.size();
  // A new axis word keeps the order X, Y, Z: it goes after the last lower axis, or else before the
  // first higher one. Y added to `G1 X5 Z2 F100` lands between X5 and Z2. Other letters go to the
  // end.
  if (is_axis(letter)) {
    std::optional<std::size_t> after;
    std::optional<std::size_t> before;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const char c = words_[i].letter;
      if (!is_axis(c)) continue;
      if (c < letter) after = i;
      if (c > letter && !before) before = i;
    }
    if (after)
      at = *after + 1;
    else if (before)
      at = *before;
  }
  words_.insert(words_.begin() + static_cast<std::ptrdiff_t>(at), Item{letter, std::move(number)});
}

// Replaces the first of G0 to G3 and leaves other G words alone: `G93 G2 X10` with G1 becomes `G93
// G1 X10`. A line that relies on the modal motion gets the word in front, so `X20 Y0` becomes `G1
// X20 Y0`.
void Rewrite::set_motion(std::string_view word) {
  changed_ = true;
  Item item{word.empty() ? 'G' : word.front(), std::string(word.empty() ? word : word.substr(1))};
  for (auto& w : words_) {
    if (w.letter != 'G') continue;
    const auto v = cnc_gcode::js::parse_number(w.text);
    if (!v) continue;
    const auto code = cnc_gcode::gcode::code_of(*v);
    // In tenths, these are G0, G1, G2 and G3. Comparing numbers also matches a spelling such as
    // G01.
    if (code == 0 || code == 10 || code == 20 || code == 30) {
      w = std::move(item);
      return;
    }
  }
  words_.insert(words_.begin(), std::move(item));
}

// Each character of `letters` names a word letter, and all words with it go. The line counts as
// changed just when a word was there to remove.
void Rewrite::remove(std::string_view letters) {
  const auto before = words_.size();
  std::erase_if(words_, [&](const Item& w) { return letters.find(w.letter) != std::string_view::npos; });
  if (words_.size() != before) changed_ = true;
}

// Joins the words with single spaces, so comments and the original spacing are lost: `/G1X5 (cut)`
// becomes `/G1 X5`.
std::string Rewrite::render() const {
  std::string out;
  if (block_delete_) out += '/';
  bool first = true;
  for (const auto& w : words_) {
    if (!first) out += ' ';
    first = false;
    out += w.letter;
    out += w.text;
  }
  return out;
}

std::string prefixed(std::string_view word, std::string_view line) {
  std::string out;
  out.reserve(word.size() + 1 + line.size());
  out += word;
  out += ' ';
  out += line;
  return out;
}

// A source that is UTF-8 takes the text as it is. For any other source each character becomes one
// byte, so that the new text matches the bytes around it.
std::string encode_like(std::string_view source, std::string_view text) {
  if (cnc_gcode::gcode::is_utf8(source)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // `text` is UTF-8: a character of two bytes led by C2 or C3 is below 256.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n == 1) {
      out += text[i];
    } else if (n == 2 && b <= 0xC3 && i + 1 < text.size()) {
      // Joins the low bits of both bytes: C3 A9 gives 3 * 64 + 41 = 233, the byte E9.
      out += static_cast<char>(((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu));
    } else {
      // One question mark stands for the whole character, however many bytes it had; a two-byte
      // character cut off at the end also lands here.
      out += '?';
    }
    i += n;
  }
  return out;
}

// Gives one line per point: the first is the source line rewritten, the others are the prefix with
// all three axes. Without points or a source the result is empty.
std::vector<std::string> move_lines(const MoveLines& spec, std::span<const schema::Xyz> points) {
  std::vector<std::string> out;
  if (points.empty() || !spec.source) return out;
  out.reserve(points.size());
  auto at = [](const schema::Xyz& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; };
  auto distance = [](const schema::Xyz& a, const schema::Xyz& b) {
    return std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y) + (b.z - a.z) * (b.z - a.z));
  };
  double total = 0;
  {
    schema::Xyz prev = spec.start;
    for (const auto& p : points) {
      total += distance(prev, p);
      prev = p;
    }
  }
  const unsigned d = spec.decimals;
  // Two previous positions are kept: the printed one for relative distances and the exact one for
  // segment lengths.
  schema::Xyz prev_printed{printed(spec.start.x, d), printed(spec.start.y, d), printed(spec.start.z, d)};
  schema::Xyz prev_raw = spec.start;
  static constexpr char letters[3] = {'X', 'Y', 'Z'};
  for (std::size_t k = 0; k < points.size(); ++k) {
    const schema::Xyz& p = points[k];
    std::optional<double> feed_k;
    if (spec.feed) {
      feed_k = *spec.feed;
      const double dx = p.x - prev_raw.x, dy = p.y - prev_raw.y, dz = p.z - prev_raw.z;
      const double squared = dx * dx + dy * dy + dz * dz;
      // An inverse-time feed is a rate for the whole move, so a shorter piece needs a larger one:
      // F2 over 20 mm gives F8 for a piece of 5 mm, and four of these take as long as the move
      // did. A piece of no length keeps the given feed, which avoids a division by zero.
      if (squared > 0 && total > 0) feed_k = *spec.feed * total / std::sqrt(squared);
    }
    const schema::Xyz print{printed(p.x, d), printed(p.y, d), printed(p.z, d)};
    // Relative values are differences of printed positions, so rounding does not add up. Points at
    // 1/3, 2/3 and 1 with three decimals give 0.333, 0.334 and 0.333, which sum to 1.
    double values[3];
    for (int a = 0; a < 3; ++a)
      values[a] = spec.relative ? at(print, a) - at(prev_printed, a) : at(p, a);
    if (k == 0) {
      Rewrite r(*spec.source);
      if (spec.motion) r.set_motion(*spec.motion);
      if (!spec.removed.empty()) r.remove(spec.removed);
      for (int a = 0; a < 3; ++a) {
        const double v = values[a];
        // Decides whether an axis the source line does not name has to be added: in relative mode
        // when it moves, otherwise when its start is unknown or differs by more than 1e-9.
        const bool needed = spec.relative ? v != 0
                                          : (!spec.known[static_cast<std::size_t>(a)] ||
                                             std::abs(at(spec.start, a) - v) > 1e-9);
        // The last word of the letter is compared because that is the one `set` changes.
        const Token* last = nullptr;
        for (const auto& t : spec.source->tokens)
          if (t.letter == letters[a]) last = &t;
        if (last) {
          // A word that already has the right value is left alone and keeps its spelling.
          if (!last->value || *last->value != v) r.set(letters[a], d, v);
        } else if (needed) {
          r.set(letters[a], d, v);
        }
      }
      // With a single point the feed on the source line already covers the whole move.
      if (feed_k && points.size() > 1) r.set('F', d, *feed_k);
      out.push_back(r.render());
    } else {
      std::string line = spec.prefix;
      for (int a = 0; a < 3; ++a) {
        line += ' ';
        line += letters[a];
        line += cnc_gcode::number::format(values[a], d);
      }
      if (feed_k) {
        line += " F";
        line += cnc_gcode::number::format(*feed_k, d);
      }
      out.push_back(std::move(line));
    }
    prev_printed = print;
    prev_raw = p;
  }
  return out;
}

}  // namespace job_library::text
