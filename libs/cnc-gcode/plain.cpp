#include "cnc-gcode/plain.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/short_copy.hpp"

namespace cnc_gcode::gcode {

namespace plain_detail {

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool number_char(char c) { return digit(c) || c == '.' || c == '+' || c == '-'; }
constexpr bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Up to 15 digits a decimal's digits are exact as an integer and so is 10^k
// for k up to 22: one division then rounds correctly.
constexpr double signs[] = {1.0, -1.0};

constexpr double powers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};

// What each byte is on a plain line for the scalar reading: 0 not allowed,
// 1 white space, 3 kept.
constexpr std::array<std::uint8_t, 256> kinds = [] {
  std::array<std::uint8_t, 256> t{};
  t[' '] = t['\t'] = 1;
  for (int c = 0; c < 256; ++c)
    if (letter(static_cast<char>(c)) || number_char(static_cast<char>(c))) t[static_cast<std::size_t>(c)] = 3;
  return t;
}();

}  // namespace plain_detail

std::optional<double> plain_number(std::string_view t) {
  using plain_detail::digit;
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
  if (t.size() <= 16 && digits <= 15) {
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
    const double v = static_cast<double>(mantissa) / plain_detail::powers[scale];
    return negative ? -v : v;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (end != t.data() + t.size()) {
    // Out of range or a form from_chars does not take: leave it to the full reading.
    std::string text;
    if (negative) text += '-';
    text.append(t);
    return js::parse_number(text);
  }
  (void)ec;
  return negative ? -v : v;
}

namespace plain_detail {

// The reading of any plain line: white space is dropped first, since the
// general reading skips it everywhere, even inside a number.
bool compacted_words(std::string_view bytes, std::vector<Token>* tokens, std::vector<Word>& words,
                     std::vector<std::int64_t>& g, std::vector<std::int64_t>& m) {
  char compact[256];
  std::size_t n = 0;
  if (bytes.size() > sizeof compact) return false;
  // Without a branch per byte: the kind's low bit is set for every byte
  // allowed, so one byte of kind 0 fails the line at the end.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  unsigned allowed = 1;
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned char c = in[k];
    const unsigned kind = kinds[c];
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
    bool has_value = false;
    double value = 0;
    if (!sign_inside && points <= 1 && digits > 0) {
      if (digits <= 15) {
        value = static_cast<double>(mantissa);
        if (scale > 0) value /= powers[scale];
        if (negative) value = -value;
        has_value = true;
      } else if (const auto v = plain_number(number)) {
        value = *v;
        has_value = true;
      }
    }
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
        g.push_back(plain_code(value));
      else if (up == 'M')
        m.push_back(plain_code(value));
    }
  }
  return true;
}

// What a byte is to the scan of a plain line.
enum : std::uint8_t { scan_other = 0, scan_end, scan_space, scan_letter, scan_digit, scan_point, scan_sign };

constexpr std::array<std::uint8_t, 256> scan_classes = [] {
  std::array<std::uint8_t, 256> t{};
  t[0] = scan_end;
  t[' '] = t['\t'] = scan_space;
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (letter(ch)) t[static_cast<std::size_t>(c)] = scan_letter;
    if (digit(ch)) t[static_cast<std::size_t>(c)] = scan_digit;
  }
  t['.'] = scan_point;
  t['+'] = t['-'] = scan_sign;
  return t;
}();

inline bool number_class(std::uint8_t k) { return k >= scan_digit; }

// `refused`: a byte that is not plain, so no way reads the line.
enum class Reading { done, compact, refused };

// `v` holding the `n` codes at `from`. A line mostly has no more codes than
// the one before, so the storage in place is written over without
// the general assignment's calls.
[[gnu::always_inline]] inline void put(std::vector<std::int64_t>& v, const std::int64_t* from, std::size_t n) {
  if (n > v.size()) {
    v.assign(from, from + n);
    return;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
  std::int64_t* const to = v.data();
  if (n == 1)
    to[0] = from[0];
  else
    for (std::size_t k = 0; k < n; ++k) to[k] = from[k];
}

// One pass over a copy of the line ended by a zero byte, for the lines in
// which white space never stands before a number character and every
// number is a sign, digits and at most one point: there dropping white
// space changes no word and each number's characters are read once, from
// the digits straight to the value. Any other line is handed back, with
// nothing filled, for the general way, which also refuses what is not plain.
[[gnu::always_inline]] inline Reading scanned_words(std::string_view bytes, std::vector<Token>* tokens, std::vector<Word>& words,
                      std::vector<std::int64_t>& g, std::vector<std::int64_t>& m) {
  const std::size_t size = bytes.size();
  char line[256 + 1];
  text::short_copy(line, bytes.data(), size);
  line[size] = 0;
  // At most one word for every two bytes. Kept member by member and copied
  // to the words so: a whole word written and read back at once would wait
  // for its members' separate stores.
  char found_letter[128];
  double found_value[128];
  bool found_has[128];
  std::int64_t found_g[128];
  std::int64_t found_m[128];
  std::size_t n = 0, ng = 0, nm = 0;
  bool first_n = true;
  const auto* u = reinterpret_cast<const unsigned char*>(line);
  const unsigned char* p = u;
  for (;;) {
    const std::uint8_t k = scan_classes[*p];
    if (k == scan_space) {
      do ++p;
      while (scan_classes[*p] == scan_space);
      if (number_class(scan_classes[*p])) return Reading::compact;
      continue;
    }
    if (k != scan_letter) {
      if (k == scan_end) break;
      // A comment, `%`, `$` or any other byte not plain ends every plain
      // reading; a number character at the start goes the general way.
      return k == scan_other ? Reading::refused : Reading::compact;
    }
    const char up = static_cast<char>(*p & ~0x20);
    const unsigned char* q = p + 1;
    std::uint8_t next = scan_classes[*q];
    if (!number_class(next)) {
      if (next == scan_space) {
        const unsigned char* r = q;
        while (scan_classes[*r] == scan_space) ++r;
        if (number_class(scan_classes[*r])) return Reading::compact;
      }
      p = q;
      continue;
    }
    // The number: an optional sign, digits, an optional point and digits.
    const unsigned char* const run = q;
    const bool negative = *q == '-';
    q += next == scan_sign;
    const unsigned char* const whole = q;
    std::uint64_t mantissa = 0;
    for (unsigned d; (d = static_cast<unsigned>(*q) - '0') < 10; ++q) mantissa = mantissa * 10 + d;
    auto digits = static_cast<std::size_t>(q - whole);
    std::size_t fraction = 0;
    if (*q == '.') {
      const unsigned char* const first = ++q;
      for (unsigned d; (d = static_cast<unsigned>(*q) - '0') < 10; ++q) mantissa = mantissa * 10 + d;
      fraction = static_cast<std::size_t>(q - first);
      digits += fraction;
    }
    // A second point or a sign further on: the general way.
    if (number_class(scan_classes[*q])) return Reading::compact;
    p = q;
    if (up == 'N' && first_n) {
      first_n = false;
      continue;
    }
    bool has = false;
    double value = 0;
    if (digits - 1 < 15) {
      // Below 10^15: the signed conversion is exact and needs no test.
      value = static_cast<double>(static_cast<std::int64_t>(mantissa));
      if (fraction) value /= powers[fraction];
      // The sign without a branch, since coordinates take either sign at
      // random: times -1 is exact and gives -0 for 0, as negation does.
      value *= signs[negative];
      has = true;
    } else if (digits > 15) {
      const auto v =
          plain_number(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(q - run)));
      has = v.has_value();
      value = has ? *v : 0;
    }
    if (has) {
      if (up == 'G')
        found_g[ng++] = plain_code(value);
      else if (up == 'M')
        found_m[nm++] = plain_code(value);
    }
    found_letter[n] = up;
    found_value[n] = value;
    found_has[n] = has;
    ++n;
  }
  // A zero byte inside the line is not plain.
  if (p != u + size) return Reading::compact;
  words.resize(n);
  Word* const out = words.data();
  for (std::size_t k = 0; k < n; ++k) {
    out[k].letter = found_letter[k];
    if (found_has[k])
      out[k].value.emplace(found_value[k]);
    else
      out[k].value.reset();
  }
  put(g, found_g, ng);
  put(m, found_m, nm);
  if (tokens) {
    // The texts again, for the few callers that keep them: each word's
    // number runs from after its letter to the next byte that is not a
    // number character.
    tokens->clear();
    std::size_t w = 0;
    bool skip_n = true;
    for (const unsigned char* t = u; *t;) {
      if (scan_classes[*t] != scan_letter || !number_class(scan_classes[t[1]])) {
        ++t;
        continue;
      }
      const char up = static_cast<char>(*t & ~0x20);
      const unsigned char* const run = ++t;
      while (number_class(scan_classes[*t])) ++t;
      if (up == 'N' && skip_n) {
        skip_n = false;
        continue;
      }
      auto& token = tokens->emplace_back();
      token.letter = up;
      if (found_has[w]) token.value.emplace(found_value[w]);
      ++w;
      token.text.assign(reinterpret_cast<const char*>(run), static_cast<std::size_t>(t - run));
    }
  }
  return Reading::done;
}

}  // namespace plain_detail

std::optional<std::string_view> plain_code(std::string_view bytes, char (&out)[256], bool& ascii) {
  std::size_t n = 0;
  std::size_t depth = 0;
  unsigned allowed = 1;
  unsigned high = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t k = 0;
  for (; k < size; ++k) {
    const unsigned char c = in[k];
    high |= c;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth -= depth > 0;
    } else if (depth == 0) {
      if (c == ';') break;
      if (n == sizeof out) return std::nullopt;
      allowed &= plain_detail::kinds[c];
      out[n++] = static_cast<char>(c);
    }
  }
  if (!allowed) return std::nullopt;
  // Whatever follows the `;` is comment too, but still decides the text.
  for (; k < size; ++k) high |= in[k];
  ascii = high < 0x80;
  std::size_t begin = 0;
  while (begin < n && (out[begin] == ' ' || out[begin] == '\t')) ++begin;
  while (n > begin && (out[n - 1] == ' ' || out[n - 1] == '\t')) --n;
  return std::string_view(out + begin, n - begin);
}

bool plain_words(std::string_view bytes, std::vector<Token>* tokens, std::vector<Word>& words,
                 std::vector<std::int64_t>& g, std::vector<std::int64_t>& m) {
  if (bytes.size() <= 256) {
    switch (plain_detail::scanned_words(bytes, tokens, words, g, m)) {
      case plain_detail::Reading::done: return true;
      case plain_detail::Reading::refused: return false;
      case plain_detail::Reading::compact: break;
    }
  }
  return plain_detail::compacted_words(bytes, tokens, words, g, m);
}

}  // namespace cnc_gcode::gcode
