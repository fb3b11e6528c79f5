/*
 * Turns the bytes of one line into text, words and integer codes. The usual path is decode,
 * strip_comments, tokens, words_of and codes_of, with js::parse_number reading the values.
 * Comments have to be removed before tokens runs, because it would take words inside parentheses
 * like others. Lines starting with `%` go through builtin instead, and wait_dwell turns a wait's
 * argument into a dwell line. The functions share no state; results go into the return value or
 * storage the caller passes.
 */
#include "cnc-gcode/line.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/white_space.hpp"
#include "support/utf8.hpp"

namespace cnc_gcode::gcode {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up match none of these tests, so
// parts of a multi-byte character never count as letters or digits.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `prefix` must already be lower case, as only `s` is folded.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_utf8(std::string_view bytes) { return support::valid_utf8(bytes); }

namespace {

// Bytes from 0x80 up become two UTF-8 bytes, hence the doubled reserve: 0xE9 gives 0xC3 0xA9.
// `bytes` must not view `out`, which is cleared first.
void latin1(std::string_view bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
}

}  // namespace

std::string decode(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  latin1(bytes, out);
  return out;
}

// The result views either `bytes` or `storage`, so it is valid only while the one it views lives
// unchanged.
std::string_view decode(std::string_view bytes, std::string& storage) {
  if (is_utf8(bytes)) return bytes;
  latin1(bytes, storage);
  return storage;
}

// "G1 (a;(b)) X2 ;c" gives "G1  X2": the first `;` is inside parentheses and ends nothing. An
// unclosed parenthesis swallows the rest of the line.
std::string strip_comments(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t depth = 0;
  for (char c : line) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray `)` is dropped; without the test the unsigned depth would wrap round and hide the
      // rest of the line.
      if (depth > 0) --depth;
    } else if (c == ';' && depth == 0) {
      break;
    } else if (depth == 0) {
      out += c;
    }
  }
  const std::string_view trimmed = text::trim(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

namespace {

// Walks the characters of a line that are not white space.
class Cursor {
 public:
  // Skipping here and after each advance keeps the position on a character that is not white
  // space, or at the end. get() relies on done() having been checked.
  explicit Cursor(std::string_view s) : s_(s) { skip(); }
  bool done() const { return i_ >= s_.size(); }
  char get() const { return s_[i_]; }
  // The character after the current one, or 0 at the end.
  char peek() const {
    std::size_t j = i_ + 1;
    while (std::size_t n = text::white_space_at(s_, j)) j += n;
    return j < s_.size() ? s_[j] : '\0';
  }
  // Needed besides peek(), whose 0 may also be a NUL byte in the line.
  bool has_next() const {
    std::size_t j = i_ + 1;
    while (std::size_t n = text::white_space_at(s_, j)) j += n;
    return j < s_.size();
  }
  void advance() {
    ++i_;
    skip();
  }

 private:
  void skip() {
    while (std::size_t n = text::white_space_at(s_, i_)) i_ += n;
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

// Wider than a real number on purpose of collecting: a run such as "1-2" stays one word, and
// parse_number then leaves its value absent.
bool is_number_char(char c) { return is_digit(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

void tokens(std::string_view code, std::vector<Token>& out) {
  out.clear();
  Cursor c(code);
  bool line_number_seen = false;
  while (!c.done()) {
    const char ch = c.get();
    if (ch == '$') {
      if (!c.has_next()) return;
      if (c.peek() == '$') {
        c.advance();
        c.advance();
        continue;
      }
      // In "$J=G91 X5" the skip ends at `=`, so G91 and X5 still become words. White space does
      // not end it: "$H G1" is skipped whole.
      c.advance();
      while (!c.done() && (c.get() == '#' || is_letter(c.get()) || is_digit(c.get()))) c.advance();
      if (c.done()) return;
      continue;
    }
    if (ch == '%' || ch == '{') return;
    if (ch == '*' && is_digit(c.peek())) {
      c.advance();
      while (!c.done() && is_digit(c.get())) c.advance();
      if (c.done()) return;
      continue;
    }
    if (is_letter(ch) && is_number_char(c.peek())) {
      const char letter = upper(ch);
      c.advance();
      // The cursor passes over white space, so "X 1 2.5" collects "12.5" and gives a single word.
      std::string text;
      while (!c.done() && is_number_char(c.get())) {
        text += c.get();
        c.advance();
      }
      // Only the first N word is dropped, wherever it stands: "G1 N5 N6" keeps N6.
      if (letter == 'N' && !line_number_seen) {
        line_number_seen = true;
        continue;
      }
      Token& t = out.emplace_back();
      t.letter = letter;
      // The value must be read before `text` is moved from.
      t.value = js::parse_number(text);
      t.text = std::move(text);
      continue;
    }
    c.advance();
  }
}

std::vector<Token> tokens(std::string_view code) {
  std::vector<Token> out;
  tokens(code, out);
  return out;
}

void words_of(std::span<const Token> tokens, std::vector<Word>& out) {
  out.clear();
  out.reserve(tokens.size());
  // Words without a value are kept, so positions match those of the tokens.
  for (const Token& t : tokens) out.push_back({t.letter, t.value});
}

std::vector<Word> words_of(std::span<const Token> tokens) {
  std::vector<Word> out;
  words_of(tokens, out);
  return out;
}

std::optional<Builtin> builtin(std::string_view line) {
  if (line.empty() || line.front() != '%') return std::nullopt;
  const std::size_t semicolon = line.find(';');
  if (semicolon != std::string_view::npos) line = line.substr(0, semicolon);
  line = text::trim(line);
  // The keyword must end at a character that is not part of a word: "%wait2" is not a wait but the
  // expression "wait2".
  const auto keyword = [&](std::string_view word) {
    return starts_with_nocase(line, word) &&
           (line.size() == word.size() || !is_word_char(line[word.size()]));
  };
  if (keyword("%msg")) {
    return Builtin{Builtin::Kind::Message, std::string(text::trim(line.substr(4)))};
  }
  if (keyword("%wait")) {
    return Builtin{Builtin::Kind::Wait, std::string(text::trim(line.substr(5)))};
  }
  return Builtin{Builtin::Kind::Expression, std::string(text::trim(line.substr(1)))};
}

namespace {

// The longest leading decimal of `run` (an optional sign, then digits and
// points) that reads as a finite number, as if every shorter prefix were tried
// from the longest down.
std::optional<double> leading_decimal(std::string_view run) {
  std::size_t body = (!run.empty() && (run[0] == '+' || run[0] == '-')) ? 1 : 0;
  // A second point ends every prefix that is a decimal.
  std::size_t end = body;
  bool point = false;
  while (end < run.size()) {
    if (run[end] == '.') {
      if (point) break;
      point = true;
    }
    ++end;
  }
  std::string_view candidate = run.substr(0, end);
  std::optional<double> v = js::parse_number(candidate);
  if (!v) return std::nullopt;  // no digit at all: no shorter prefix has one
  if (std::isfinite(*v)) return v;
  // Too large: every prefix holding the whole integer part is too large too,
  // so only shorter integer parts can be finite. A finite one has at most 309
  // significant digits; cut there and shorten one digit at a time.
  std::size_t first = body;
  while (first < candidate.size() && candidate[first] == '0') ++first;
  std::size_t len = std::min(candidate.find('.'), candidate.size());
  // `first` skips leading zeros, which do not count. 309 digits may still exceed about 1.8e308,
  // but 308 stay below 1e308, so the loop needs two tries at most.
  len = std::min(len, first + 309);
  while (len > body) {
    v = js::parse_number(candidate.substr(0, len));
    if (v && std::isfinite(*v)) return v;
    --len;
  }
  return std::nullopt;
}

}  // namespace

std::string wait_dwell(std::string_view argument) {
  std::size_t i = 0;
  while (std::size_t n = text::white_space_at(argument, i)) i += n;
  std::size_t end = i;
  if (end < argument.size() && (argument[end] == '+' || argument[end] == '-')) ++end;
  while (end < argument.size() && (is_digit(argument[end]) || argument[end] == '.')) ++end;

  double seconds = 0.5;
  // Text after the number is ignored, so "2.5s" waits 2.5 seconds.
  if (const auto v = leading_decimal(argument.substr(i, end - i)); v && *v != 0) seconds = *v;
  // Rounds to milliseconds by printing and reading back: 1.23456 becomes 1.235. From 1e21 up
  // to_fixed prints an exponent, which parse_number refuses, and the value stays as it was.
  if (const auto rounded = js::parse_number(js::to_fixed(seconds, 3))) seconds = *rounded;
  std::string out = "G4 P";
  js::append_number(out, seconds);
  return out;
}

std::string comment_out_m6(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  std::size_t copied = 0;  // text before this is already in `out`
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // A digit may stand before the word, as in "G1M6", but a letter or an underscore may not.
    const bool may_begin = i == 0 || !is_word_char(line[i - 1]) || is_digit(line[i - 1]);
    if ((c == 'M' || c == 'm') && may_begin) {
      std::size_t j = i + 1;
      while (j < line.size() && line[j] == '0') ++j;
      if (j < line.size() && line[j] == '6') {
        const std::size_t after = j + 1;
        // A further digit makes another code, so M60 stays, while "M6T1" gives "(M6)T1".
        const bool ends = after == line.size() || !is_word_char(line[after]) || is_letter(line[after]);
        if (ends) {
          out.append(line.substr(copied, i - copied));
          out += '(';
          out.append(line.substr(i, after - i));
          out += ')';
          i = after;
          copied = after;
          // A letter right after the word is copied as it is and cannot begin
          // another one (M6M6 gives (M6)M6).
          if (i < line.size() && is_letter(line[i])) ++i;
          continue;
        }
      }
      i = j > i + 1 ? j : i + 1;
      continue;
    }
    ++i;
  }
  out.append(line.substr(copied));
  return out;
}

std::int64_t code_of_far(double value) {
  const double r = std::round(value * 10.0);
  // NaN has to go first: it fails both range tests below, and converting it to an integer is
  // undefined.
  if (std::isnan(r)) return 0;
  // 2^63 is exact as a double while the largest 64-bit integer is not, so the range is tested
  // against it with >=.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (r >= limit) return std::numeric_limits<std::int64_t>::max();
  if (r <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// `letter` must be upper case to match words from tokens. For G, "G1 G38.2 X5" gives 10 and 382;
// words without a value are left out.
void codes_of(std::span<const Word> words, char letter, std::vector<std::int64_t>& out) {
  out.clear();
  for (const Word& w : words) {
    if (w.letter == letter && w.value) out.push_back(code_of(*w.value));
  }
}

std::vector<std::int64_t> codes_of(std::span<const Word> words, char letter) {
  std::vector<std::int64_t> out;
  codes_of(words, letter, out);
  return out;
}

}  // namespace cnc_gcode::gcode
