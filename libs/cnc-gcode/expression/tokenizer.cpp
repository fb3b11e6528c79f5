// The tokenizer of the expression language.

#include <array>

#include "cnc-gcode/expression/decimal.hpp"
#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/parser.hpp"
#include "cnc-gcode/expression/unicode.hpp"

namespace cnc_gcode::expression::parser {
namespace {

// Searched in this order; the first that matches wins, so longer operators
// come before their prefixes.
constexpr std::array<std::u32string_view, 54> kPunctuators = {
    U">>>=", U"===", U"!==", U"**=", U"<<=", U">>=", U">>>", U"...", U"=>", U"==", U"!=",
    U"<=",   U">=",  U"&&",  U"||",  U"??",  U"?.",  U"++",  U"--",  U"+=", U"-=", U"*=",
    U"/=",   U"%=",  U"&=",  U"|=",  U"^=",  U"**",  U"<<",  U">>",  U"{",  U"}",  U"(",
    U")",    U"[",   U"]",   U";",   U",",   U"<",   U">",   U"+",   U"-",  U"*",  U"/",
    U"%",    U"&",   U"|",   U"^",   U"!",   U"~",   U"?",   U":",   U"=",  U".",
};

// The punctuators grouped by their first character, each group in search order.
const std::array<std::vector<std::u32string_view>, 128>& by_first_char() {
  // Built once, on the first call, and shared afterwards. Search order survives the grouping: '>'
  // holds `>>>=`, `>>=`, `>>>`, `>=`, `>>`, `>`. Indexing by p[0] needs every entry of
  // kPunctuators to be non-empty ASCII, so the declared array size must match the entries exactly;
  // a spare slot would be an empty view.
  static const auto table = [] {
    std::array<std::vector<std::u32string_view>, 128> t;
    for (std::u32string_view p : kPunctuators) t[p[0]].push_back(p);
    return t;
  }();
  return table;
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything else, so callers test the sign.
int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Digits that are too large for the radix count as no digit: '2' in radix 2 and 'a' in radix 8
// both give -1.
int radix_digit(char32_t c, int radix) {
  const int d = hex_digit(c);
  return d >= 0 && d < radix ? d : -1;
}

bool is_identifier_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
  return unicode::is_alphabetic(c);
}

// Unlike the start test this admits digits, so `$_é1` is a single name.
bool is_identifier_part(char32_t c) {
  return c == '$' || c == '_' || unicode::is_alphanumeric(c);
}

// The scanners share one position, i_. Each is entered with i_ on the first character of its token
// and, on success, leaves it just past the last. After a failure the position means nothing,
// because run() gives up at once. An object serves for one run, since nothing moves i_ back to the
// start.
class Tokenizer {
 public:
  explicit Tokenizer(const std::vector<char32_t>& chars) : s_(chars) {}

  std::optional<std::vector<Token>> run() {
    std::vector<Token> out;
    while (i_ < s_.size()) {
      const char32_t c = s_[i_];
      if (unicode::is_js_space(c)) {
        ++i_;
        continue;
      }
      Token t;
      bool ok;
      // A point counts as the start of a number only when a digit follows, and this is tested
      // before punctuators. `.5` is therefore one number, and `a.1` becomes the name a and the
      // number .1, not a member access.
      if (is_ascii_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_ascii_digit(s_[i_ + 1])))
        ok = number(t);
      else if (c == '"' || c == '\'')
        ok = string(t);
      else if (c == '`')
        ok = template_literal(t);
      else if (is_identifier_start(c))
        ok = identifier(t);
      else
        ok = punctuator(t);
      if (!ok) return std::nullopt;
      out.push_back(std::move(t));
    }
    return out;
  }

 private:
  // A peek that is false past the end, so callers need no bounds check of their own.
  bool at(std::size_t k, char32_t c) const { return k < s_.size() && s_[k] == c; }

  // Tries three forms in turn: a radix prefix, a leading zero with only octal digits, then
  // decimal. Each ends in end_of_number(), so `0b12` fails: the 2 is no binary digit and may not
  // follow directly.
  bool number(Token& t) {
    t.kind = Token::Kind::Number;
    if (s_[i_] == '0' && i_ + 1 < s_.size()) {
      int radix = 0;
      switch (s_[i_ + 1]) {
        case 'x': case 'X': radix = 16; break;
        case 'o': case 'O': radix = 8; break;
        case 'b': case 'B': radix = 2; break;
        default: break;
      }
      if (radix != 0) {
        i_ += 2;
        // A double cannot overflow as an integer would; a very long literal loses precision
        // instead. For 0x1F it goes 1, then 1 * 16 + 15 = 31.
        double v = 0;
        std::size_t n = 0;
        for (int d; i_ < s_.size() && (d = radix_digit(s_[i_], radix)) >= 0; ++i_, ++n)
          v = v * radix + d;
        // A prefix such as `0x` needs at least one digit after it.
        if (n == 0) return false;
        t.number = v;
        return end_of_number();
      }
      // Looks ahead with j and moves i_ only once the digits prove to be octal. `017` gives 1 * 8
      // + 7 = 15, while the 9 in `019` sends the untouched text on to the decimal path, which
      // reads 19.
      if (is_ascii_digit(s_[i_ + 1])) {
        std::size_t j = i_ + 1;
        bool octal = true;
        while (j < s_.size() && is_ascii_digit(s_[j])) {
          if (s_[j] > '7') octal = false;
          ++j;
        }
        if (octal) {
          double v = 0;
          for (std::size_t k = i_; k < j; ++k) v = v * 8 + static_cast<int>(s_[k] - '0');
          i_ = j;
          t.number = v;
          return end_of_number();
        }
      }
    }
    // Decimal: digits, optionally a point and digits, optionally an exponent.
    std::string text;
    while (i_ < s_.size() && is_ascii_digit(s_[i_])) text.push_back(static_cast<char>(s_[i_++]));
    // Digits on either side of the point are optional, so `1.` is complete. In `1..toFixed` the
    // first point belongs to the number and the second is left as a punctuator.
    if (at(i_, '.')) {
      text.push_back('.');
      ++i_;
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) text.push_back(static_cast<char>(s_[i_++]));
    }
    if (at(i_, 'e') || at(i_, 'E')) {
      text.push_back('e');
      ++i_;
      if (at(i_, '+') || at(i_, '-')) text.push_back(static_cast<char>(s_[i_++]));
      const std::size_t digits = i_;
      while (i_ < s_.size() && is_ascii_digit(s_[i_])) text.push_back(static_cast<char>(s_[i_++]));
      // An exponent without digits, as in `1e+`, is refused.
      if (i_ == digits) return false;
    }
    t.number = decimal::read(text);
    return end_of_number();
  }

  // A number may not run straight into a name (3mm, 0x1g, 1.toFixed).
  bool end_of_number() const {
    if (i_ >= s_.size()) return true;
    const char32_t c = s_[i_];
    return !(c == '_' || c == '$' || unicode::is_alphanumeric(c));
  }

  // Reads `count` characters as a hexadecimal number; a leading '+' is taken.
  bool hex_escape(std::size_t count, char32_t& out) {
    if (i_ + count > s_.size()) return false;
    std::size_t k = i_;
    const std::size_t end = i_ + count;
    if (s_[k] == '+') ++k;
    if (k == end) return false;
    char32_t v = 0;
    for (; k < end; ++k) {
      const int d = hex_digit(s_[k]);
      if (d < 0) return false;
      v = v * 16 + static_cast<char32_t>(d);
    }
    if (v >= 0xD800 && v <= 0xDFFF) return false;
    i_ = end;
    out = v;
    return true;
  }

  // After a backslash: appends what the escape stands for.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return false;
    const char32_t c = s_[i_++];
    switch (c) {
      // A backslash before a line break continues the literal on the next line and adds nothing to
      // it.
      case '\n': return true;
      case '0':
        // The digit is only looked at, not consumed, so the caller's loop reads it as ordinary
        // text.
        if (i_ < s_.size() && is_ascii_digit(s_[i_])) out.push_back('0');
        else out.push_back('\0');
        return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'v': out.push_back('\v'); return true;
      case 'u':
      case 'x': {
        char32_t v;
        if (!hex_escape(c == 'u' ? 4 : 2, v)) return false;
        unicode::append_utf8(out, v);
        return true;
      }
      // Any other character stands for itself, which covers quotes, backticks and the backslash as
      // well as cases like `\q`.
      default: unicode::append_utf8(out, c); return true;
    }
  }

  bool string(Token& t) {
    t.kind = Token::Kind::String;
    const char32_t quote = s_[i_++];
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char32_t c = s_[i_++];
      if (c == quote) return true;
      // Only a bare line break gets here; an escaped one is consumed by escape().
      if (c == '\n') return false;
      if (c == '\\') {
        if (!escape(t.text)) return false;
      } else {
        unicode::append_utf8(t.text, c);
      }
      // Checked after each step and counted in UTF-8 bytes, so an oversized literal stops while it
      // is being read and not after it has been built.
      if (t.text.size() > limits::kMaxStringBytes) return limits::refuse(limits::Bound::string_bytes);
    }
  }

  // Skips a quoted string inside a substitution, from its opening quote.
  bool skip_string() {
    const char32_t quote = s_[i_++];
    while (i_ < s_.size()) {
      const char32_t c = s_[i_++];
      if (c == '\\') {
        // Whatever follows the backslash is passed over, so `\'` does not close the string. This
        // may step beyond the end, which the loop condition then catches.
        ++i_;
      } else if (c == quote) {
        return true;
      }
    }
    return false;
  }

  // Skips the source of a substitution from after "${" to its matching "}",
  // leaving the position on that "}".
  bool skip_substitution(int nesting) {
    // Counts the braces opened inside the substitution. In `${ {a: 1}.a }` the inner pair takes it
    // to 1 and back to 0, and the next "}" is the match. Braces within quotes or nested templates
    // are not counted, because those are skipped whole.
    int level = 0;
    while (i_ < s_.size()) {
      const char32_t c = s_[i_];
      if (c == '\'' || c == '"') {
        if (!skip_string()) return false;
      } else if (c == '`') {
        if (!skip_template(nesting + 1)) return false;
      } else if (c == '{') {
        ++level;
        ++i_;
      } else if (c == '}') {
        if (level == 0) return true;
        --level;
        ++i_;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // Skips a whole nested template literal from its opening backtick.
  bool skip_template(int nesting) {
    // skip_template() and skip_substitution() call each other, one level deeper for each nested
    // template. This bound keeps a text such as a long run of "`${" from exhausting the stack.
    if (nesting > limits::kMaxParseDepth) return limits::refuse(limits::Bound::parse_depth);
    ++i_;
    while (i_ < s_.size()) {
      const char32_t c = s_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '`') {
        return true;
      } else if (c == '$' && at(i_, '{')) {
        ++i_;
        if (!skip_substitution(nesting)) return false;
        ++i_;  // the closing brace
      }
    }
    return false;
  }

  // Parts alternate and both begin and end with a text, even an empty one, so n substitutions give
  // 2n + 1 parts: "`${x}`" yields "", x, "". Line breaks are allowed here, unlike in quoted
  // strings.
  bool template_literal(Token& t) {
    t.kind = Token::Kind::Template;
    ++i_;
    TemplatePart text{TemplatePart::Kind::Text, {}};
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char32_t c = s_[i_++];
      if (c == '`') break;
      if (c == '\\') {
        if (!escape(text.text)) return false;
      } else if (c == '$' && at(i_, '{')) {
        ++i_;
        // Marks the first character after "${". Skipping stops on the matching brace, so the
        // source runs from here up to but not including that brace.
        const std::size_t start = i_;
        if (!skip_substitution(0)) return false;
        t.parts.push_back(std::move(text));
        // The old text has been moved away, so a fresh one is needed before more characters are
        // added.
        text = TemplatePart{TemplatePart::Kind::Text, {}};
        t.parts.push_back(
            {TemplatePart::Kind::Substitution,
             unicode::encode(std::u32string_view(s_.data() + start, i_ - start))});
        ++i_;  // the closing brace
      } else {
        unicode::append_utf8(text.text, c);
      }
      if (text.text.size() > limits::kMaxStringBytes) return limits::refuse(limits::Bound::string_bytes);
    }
    t.parts.push_back(std::move(text));
    return true;
  }

  // Cannot fail, and the name is never empty, as run() has already checked the first character.
  // Words such as `if` also come out as identifiers; telling them apart is left to the parser.
  bool identifier(Token& t) {
    t.kind = Token::Kind::Identifier;
    while (i_ < s_.size() && is_identifier_part(s_[i_])) unicode::append_utf8(t.text, s_[i_++]);
    return true;
  }

  bool punctuator(Token& t) {
    t.kind = Token::Kind::Punctuator;
    const char32_t first = s_[i_];
    // The table has 128 entries, so this check must come before the lookup.
    if (first >= 0x80) return false;
    const std::u32string_view rest(s_.data() + i_, s_.size() - i_);
    for (std::u32string_view p : by_first_char()[first]) {
      if (rest.starts_with(p)) {
        for (char32_t c : p) t.text.push_back(static_cast<char>(c));
        i_ += p.size();
        return true;
      }
    }
    return false;
  }

  // Borrowed, so the characters must outlive the tokenizer; tokenize() keeps them in a local for
  // the whole run. The tokens own their text and do not depend on them.
  const std::vector<char32_t>& s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<Token>> tokenize(std::string_view text) {
  const auto chars = unicode::decode(text);
  return Tokenizer(chars).run();
}

}  // namespace cnc_gcode::expression::parser
