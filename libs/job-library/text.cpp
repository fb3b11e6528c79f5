#include "job-library/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/white_space.hpp"

namespace job_library::text {

namespace gc = cnc_gcode::gcode;

Parsed Parsed::parse(std::string_view bytes) {
  Parsed p;
  p.assign(bytes);
  return p;
}

namespace {

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool number_char(char c) { return digit(c) || c == '.' || c == '+' || c == '-'; }
constexpr bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A word's number text read as the G-code library reads it: one optional
// sign, then digits with at most one point and at least one digit.
std::optional<double> plain_number(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int points = 0;
  int digits = 0;
  for (char c : t) {
    if (c == '.')
      ++points;
    else if (digit(c))
      ++digits;
    else
      return std::nullopt;
  }
  if (points > 1 || digits == 0) return std::nullopt;
  // Up to 15 digits the value is exact as an integer and so is 10^k for k up
  // to 22: one division then rounds correctly.
  if (t.size() <= 16) {
    std::uint64_t mantissa = 0;
    int scale = 0;
    bool after_point = false;
    for (char c : t) {
      if (c == '.') {
        after_point = true;
        continue;
      }
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
      if (after_point) ++scale;
    }
    static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
    if (digits <= 15) {
      const double v = static_cast<double>(mantissa) / powers[scale];
      return negative ? -v : v;
    }
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (end != t.data() + t.size()) {
    // Out of range or a form from_chars does not take: leave it to the full reading.
    return cnc_gcode::js::parse_number(negative ? "-" + std::string(t) : std::string(t));
  }
  (void)ec;
  return negative ? -v : v;
}

}  // namespace

namespace {

// What each byte is on a plain line: 0 not allowed, 1 white space, 3 kept.
constexpr std::array<std::uint8_t, 256> plain_classes = [] {
  std::array<std::uint8_t, 256> t{};
  t[' '] = t['\t'] = 1;
  for (int c = 0; c < 256; ++c)
    if (letter(static_cast<char>(c)) || number_char(static_cast<char>(c))) t[static_cast<std::size_t>(c)] = 3;
  return t;
}();

}  // namespace

bool plain_words(std::string_view bytes, std::vector<Token>* tokens, std::vector<Word>& words,
                 std::vector<std::int64_t>& g, std::vector<std::int64_t>& m) {
  char compact[256];
  std::size_t n = 0;
  if (bytes.size() > sizeof compact) return false;
  // Without a branch per byte: the class's low bit is set for every byte
  // allowed, so one byte of class 0 fails the line at the end.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  unsigned allowed = 1;
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char c = in[k];
    const unsigned kind = plain_classes[c];
    allowed &= kind;
    compact[n] = static_cast<char>(c);
    n += kind >> 1;
  }
  if (!allowed) return false;
  if (tokens) tokens->clear();
  words.clear();
  g.clear();
  m.clear();
  bool first_n = true;
  std::size_t i = 0;
  while (i < n) {
    const char c = compact[i];
    if (!letter(c) || i + 1 >= n || !number_char(compact[i + 1])) {
      ++i;
      continue;
    }
    const char up = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    // The number is read while its run is found, in the one pass: an optional
    // sign, then digits with at most one point and at least one digit (a sign
    // further on leaves the word without a value), as `plain_number` reads it.
    std::size_t j = i + 1;
    const bool negative = compact[j] == '-';
    if (compact[j] == '+' || compact[j] == '-') ++j;
    std::uint64_t mantissa = 0;  // wraps past 19 digits; used for at most 15
    int digits = 0;
    int points = 0;
    int scale = 0;
    bool sign_inside = false;
    for (; j < n; ++j) {
      const char d = compact[j];
      if (digit(d)) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(d - '0');
        ++digits;
        scale += points;
      } else if (d == '.') {
        ++points;
      } else if (d == '+' || d == '-') {
        sign_inside = true;
      } else {
        break;
      }
    }
    const std::string_view number(compact + i + 1, j - i - 1);
    i = j;
    if (up == 'N' && first_n) {
      first_n = false;
      continue;
    }
    // Up to 15 digits the value is exact as an integer and so is 10^k for k up
    // to 22: one division then rounds correctly. Longer numbers take the
    // general reading. The value is kept as a plain double: a whole optional
    // built on the stack and copied costs a stalled load per word.
    bool has_value = false;
    double value = 0;
    if (!sign_inside && points <= 1 && digits > 0) {
      if (digits <= 15) {
        static constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        value = static_cast<double>(mantissa);
        if (scale > 0) value /= powers[scale];
        if (negative) value = -value;
        has_value = true;
      } else if (const auto v = plain_number(number)) {
        value = *v;
        has_value = true;
      }
    }
    // Filled member by member: building the word whole on the stack and
    // copying it costs a stalled load per word.
    auto& word = words.emplace_back();
    word.letter = up;
    if (has_value) word.value.emplace(value);
    if (tokens) {
      auto& token = tokens->emplace_back();
      token.letter = up;
      if (has_value) token.value.emplace(value);
      token.text.assign(number);
    }
    if (has_value) {
      if (up == 'G')
        g.push_back(cnc_gcode::gcode::code_of(value));
      else if (up == 'M')
        m.push_back(cnc_gcode::gcode::code_of(value));
    }
  }
  return true;
}

namespace {

// `to` holding a copy of `from` without the general assignment's checks for
// overlapping storage: the texts of a line are copied twice per line.
void text_copy(std::string& to, std::string_view from) {
  to.resize_and_overwrite(from.size(), [from](char* p, std::size_t) {
    std::memcpy(p, from.data(), from.size());
    return from.size();
  });
}

// A plain line trimmed: the only white space it can hold is spaces and tabs.
std::string_view trim_plain(std::string_view line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t')) ++begin;
  while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return line.substr(begin, end - begin);
}

}  // namespace

void Parsed::assign_words(std::string_view bytes) {
  if (plain_words(bytes, nullptr, words, g, m)) {
    tokens.clear();
    text_copy(text, bytes);
    builtin.reset();
    text_copy(code, trim_plain(bytes));
    has_expression = false;
    return;
  }
  assign(bytes);
  tokens.clear();
}

void Parsed::assign(std::string_view bytes) {
  if (plain_words(bytes, &tokens, words, g, m)) {
    text_copy(text, bytes);
    builtin.reset();
    text_copy(code, trim_plain(bytes));
    has_expression = false;
    return;
  }
  {
    std::string storage;
    const std::string_view decoded = gc::decode(bytes, storage);
    if (decoded.data() == bytes.data())
      text.assign(bytes);
    else
      text = std::move(storage);
  }
  builtin = gc::builtin(cnc_gcode::text::trim(text));
  code = gc::strip_comments(text);
  tokens.clear();
  words.clear();
  g.clear();
  m.clear();
  has_expression = false;
  if (code.find('[') != std::string::npos) {
    has_expression = true;
    return;
  }
  if (builtin) {
    has_expression = builtin->kind == Builtin::Kind::Expression && !builtin->text.empty();
    return;
  }
  gc::tokens(code, tokens);
  words.reserve(tokens.size());
  for (const auto& t : tokens) {
    words.push_back(Word{t.letter, t.value});
    if (!t.value) continue;
    if (t.letter == 'G')
      g.push_back(gc::code_of(*t.value));
    else if (t.letter == 'M')
      m.push_back(gc::code_of(*t.value));
  }
}

std::string Parsed::shown() const { return std::string(cnc_gcode::text::trim(text)); }

bool Parsed::has_m(std::int64_t c) const { return std::find(m.begin(), m.end(), c) != m.end(); }
bool Parsed::has_g(std::int64_t c) const { return std::find(g.begin(), g.end(), c) != g.end(); }

}  // namespace job_library::text

#include <cmath>
#include <cstdlib>

#include "cnc-gcode/js_number.hpp"

namespace job_library::text {

namespace {

bool is_axis(char c) { return c == 'X' || c == 'Y' || c == 'Z'; }

double printed(double value, unsigned decimals) {
  const std::string t = cnc_gcode::js::to_fixed(value, decimals);
  return std::strtod(t.c_str(), nullptr);
}

}  // namespace

Rewrite::Rewrite(const Parsed& line) {
  words_.reserve(line.tokens.size() + 2);
  for (const auto& t : line.tokens) words_.push_back(Item{t.letter, t.text});
  block_delete_ = !line.code.empty() && line.code.front() == '/';
}

void Rewrite::set(char letter, unsigned decimals, double value) {
  changed_ = true;
  std::string number = cnc_gcode::number::format(value, decimals);
  for (auto it = words_.rbegin(); it != words_.rend(); ++it) {
    if (it->letter == letter) {
      it->text = std::move(number);
      return;
    }
  }
  std::size_t at = words_.size();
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

void Rewrite::set_motion(std::string_view word) {
  changed_ = true;
  Item item{word.empty() ? 'G' : word.front(), std::string(word.empty() ? word : word.substr(1))};
  for (auto& w : words_) {
    if (w.letter != 'G') continue;
    const auto v = cnc_gcode::js::parse_number(w.text);
    if (!v) continue;
    const auto code = cnc_gcode::gcode::code_of(*v);
    if (code == 0 || code == 10 || code == 20 || code == 30) {
      w = std::move(item);
      return;
    }
  }
  words_.insert(words_.begin(), std::move(item));
}

void Rewrite::remove(std::string_view letters) {
  const auto before = words_.size();
  std::erase_if(words_, [&](const Item& w) { return letters.find(w.letter) != std::string_view::npos; });
  if (words_.size() != before) changed_ = true;
}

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
      out += static_cast<char>(((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu));
    } else {
      out += '?';
    }
    i += n;
  }
  return out;
}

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
      if (squared > 0 && total > 0) feed_k = *spec.feed * total / std::sqrt(squared);
    }
    const schema::Xyz print{printed(p.x, d), printed(p.y, d), printed(p.z, d)};
    double values[3];
    for (int a = 0; a < 3; ++a)
      values[a] = spec.relative ? at(print, a) - at(prev_printed, a) : at(p, a);
    if (k == 0) {
      Rewrite r(*spec.source);
      if (spec.motion) r.set_motion(*spec.motion);
      if (!spec.removed.empty()) r.remove(spec.removed);
      for (int a = 0; a < 3; ++a) {
        const double v = values[a];
        const bool needed = spec.relative ? v != 0
                                          : (!spec.known[static_cast<std::size_t>(a)] ||
                                             std::abs(at(spec.start, a) - v) > 1e-9);
        const Token* last = nullptr;
        for (const auto& t : spec.source->tokens)
          if (t.letter == letters[a]) last = &t;
        if (last) {
          if (!last->value || *last->value != v) r.set(letters[a], d, v);
        } else if (needed) {
          r.set(letters[a], d, v);
        }
      }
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
