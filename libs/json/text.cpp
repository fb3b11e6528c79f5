/*
 * Reads JSON text in one forward pass, either into a value tree or straight into typed fields, and
 * gives errors a position. A cursor moves over the text, and prepare() brings it to the start of
 * the next value. Three pieces of state tie the calls together: a stack with one flag per open
 * container, for commas and depth; a colon still pending after a key; and a scratch buffer for
 * decoded strings. Once a container is begun, the caller alternates next_key() or next_element()
 * with reading one value. A failed read rewinds nothing, so reading is to stop at the first error.
 */
#include "json/text.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "json/value.hpp"
#include "json/write.hpp"

namespace json {

namespace {

// These helpers take an int so that the end marker -1 can be passed and matches nothing. Only the
// four whitespace characters of JSON count.
bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a character that is not a hexadecimal digit; both letter cases are
// accepted.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte holds the top bits and each following byte six more. For U+00E9 the two-byte form
// gives C3 (C0 with 3) and A9 (80 with 29). The caller joins surrogate pairs first, so no half of
// a pair arrives here.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a well-formed number that from_chars finds out of range is too
// small (rather than too large): the decimal exponent of its first
// significant digit is far below zero. Exponents are saturated while read.
bool underflows(std::string_view number) {
  std::size_t i = number.starts_with('-') ? 1 : 0;
  // Goes below zero for zeros after the point: 0.001 gives -2, and 100 gives 3.
  long long magnitude = 0;  // digits before the point, after leading zeros
  bool significant = false;
  for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
    if (number[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      if (significant) continue;
      if (number[i] != '0') significant = true; else --magnitude;
    }
  }
  // The cap keeps a very long exponent from overflowing while leaving it far beyond any float.
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    const bool minus = i < number.size() && number[i] == '-';
    if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
    for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000LL);
    if (minus) exponent = -exponent;
  }
  // For 1e-400 this is 1 - 400 = -399, an underflow; for 1e400 it is 401, an overflow. The test
  // need not be exact, as it is applied to numbers already known to be out of range.
  return magnitude + exponent <= 0;
}

}  // namespace

// Counts lines from the start of the text on each call, which costs time in proportion to index
// but is needed only when an error is made. The column counts the bytes, not characters, between
// the line's start and index.
Position Reader::position_of(std::size_t index) const {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

// For an error about the byte at the cursor, which is not consumed yet: one is added so the column
// includes it. In "[1,\nx]" the x is at index 4, so index 5 is located and the column is 1. At the
// end of the text there is no such byte, hence the minimum.
Error Reader::peek_error(std::string message) const {
  return Error(std::move(message), position_of(std::min(text_.size(), pos_ + 1)));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

// Comes before any look at a value. The colon after a key is consumed here rather than in
// next_key(), so a missing colon is reported when the value is asked for. Returns the first byte
// of the value without consuming it, or -1 at the end; calling it again changes nothing.
Result<int> Reader::prepare() {
  skip_ws();
  if (pending_colon_) {
    const int c = cur();
    if (c == -1) return fail(peek_error("EOF while parsing an object"));
    if (c != ':') return fail(peek_error("expected `:`"));
    ++pos_;
    pending_colon_ = false;
    skip_ws();
  }
  return cur();
}

// Judges by the first byte alone, so a kind of boolean or null does not yet mean that the word is
// spelled correctly. The value stays unread, but a pending colon is consumed.
Result<Reader::Kind> Reader::peek() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  switch (*c) {
    case -1: return Kind::end;
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: return *c == '-' || is_digit(*c) ? Kind::number : Kind::other;
  }
}

// Checks the letters after the first, which the caller has consumed. The byte that differs is
// consumed before the error is made. What follows the word is left for the next call: "nullx"
// passes here and fails there.
Result<> Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail(error("EOF while parsing a value"));
    const char got = text_[pos_++];
    if (got != want) return fail(error("expected ident"));
  }
  return {};
}

// Checks the grammar of JSON by hand and uses from_chars for the conversion alone, since
// from_chars would accept spellings that JSON forbids, such as a leading zero.
Result<Reader::Number> Reader::number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (cur() == '-') {
    negative = true;
    ++pos_;
  }
  // Integer part, with at most one leading zero.
  const int first = cur();
  if (first == '0') {
    ++pos_;
    // So 0 and 0.5 are numbers, while 01 is not.
    if (is_digit(cur())) return fail(peek_error("invalid number"));
  } else if (is_digit(first)) {
    while (is_digit(cur())) ++pos_;
  } else {
    if (pos_ < text_.size()) ++pos_;
    return fail(error("invalid number"));
  }
  // Decided by the spelling and not by the value: 1.0 and 1e3 count as floats.
  bool integral = true;
  if (cur() == '.') {
    integral = false;
    ++pos_;
    if (!is_digit(cur())) {
      if (cur() == -1) return fail(peek_error("EOF while parsing a value"));
      return fail(peek_error("invalid number"));
    }
    while (is_digit(cur())) ++pos_;
  }
  if (cur() == 'e' || cur() == 'E') {
    integral = false;
    ++pos_;
    if (cur() == '+' || cur() == '-') ++pos_;
    if (!is_digit(cur())) {
      if (pos_ < text_.size()) ++pos_;
      return fail(error("invalid number"));
    }
    while (is_digit(cur())) ++pos_;
  }
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  if (integral) {
    // An integer that fits 64 bits keeps its kind; -0 and larger ones are floats.
    std::uint64_t magnitude = 0;
    // The minus sign is left out, because from_chars does not accept one for an unsigned type. A
    // magnitude past 64 bits fails here and falls through to the float conversion.
    auto res = std::from_chars(b + (negative ? 1 : 0), e, magnitude);
    if (res.ec == std::errc()) {
      if (!negative) return Number{Number::unsigned_int, magnitude, 0, 0};
      // The magnitude of the lowest signed value, 9223372036854775808, is one more than the
      // highest. Negating it as unsigned and then casting avoids signed overflow. A magnitude of 0
      // is excluded so that -0 goes on as a float and keeps its sign.
      constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (magnitude != 0 && magnitude <= limit)
        return Number{Number::negative_int, 0, static_cast<std::int64_t>(0 - magnitude), 0};
    }
  }
  double d = 0;
  auto res = std::from_chars(b, e, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reads subnormals itself and is out of range only past the
    // largest float or below the smallest subnormal. Overflow is refused;
    // underflow reads as the nearest float, a zero of the number's sign.
    if (!underflows(std::string_view(b, static_cast<std::size_t>(e - b)))) return fail(error("number out of range"));
    // For example, -1e-400 becomes -0.0.
    d = negative ? -0.0 : 0.0;
  }
  if (!std::isfinite(d)) return fail(error("number out of range"));
  return Number{Number::floating, 0, 0, d};
}

// Checks the string up to its closing quote and, with keep, decodes it. The view returned points
// into the text if there was no escape, otherwise into scratch_, where the next call with keep
// overwrites it. Without keep, escapes are checked but not decoded and scratch_ is left alone, so
// the result is of use only as a sign of success.
Result<std::string_view> Reader::string_body(bool keep) {
  // pos_ is just after the opening quote.
  const std::size_t start = pos_;
  bool copied = false;
  if (keep) scratch_.clear();
  // Start of the bytes not yet copied to scratch_. For ab\ncd, "ab" is copied at the escape, the
  // newline is added, run moves to the c, and "cd" is copied at the closing quote.
  std::size_t run = pos_;
  const std::size_t n = text_.size();
  while (true) {
    // Plain bytes run fast.
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) return fail(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view out;
      if (copied) {
        // Once one escape was copied, the tail must follow it, or the text after the last escape
        // would be lost.
        scratch_.append(text_.substr(run, pos_ - run));
        out = scratch_;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      return out;
    }
    if (c >= 0x80) {
      // A length of 0 means no valid sequence starts here. Valid sequences stay part of the
      // current run and are copied with it.
      const std::size_t len = support::utf8_sequence(text_, pos_);
      if (len == 0) {
        ++pos_;
        return fail(error("invalid unicode code point"));
      }
      pos_ += len;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // An escape.
    if (keep) {
      // Copies what came before the backslash, so the decoded character lands in its place.
      scratch_.append(text_.substr(run, pos_ - run));
      copied = true;
    }
    ++pos_;
    if (pos_ >= n) return fail(error("EOF while parsing a string"));
    const char esc = text_[pos_++];
    char plain = 0;
    switch (esc) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail(error("invalid escape"));
    }
    if (esc != 'u') {
      if (keep) scratch_ += plain;
      run = pos_;
      continue;
    }
    // Reads exactly four hexadecimal digits and leaves the cursor after them; used for both halves
    // of a surrogate pair.
    auto hex4 = [&]() -> Result<std::uint32_t> {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        if (pos_ >= n) return fail(error("EOF while parsing a string"));
        const int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
        if (h < 0) return fail(error("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      return v;
    };
    auto cp = hex4();
    if (!cp) return fail(std::move(cp.error()));
    std::uint32_t code = *cp;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        if (pos_ >= n) return fail(error("EOF while parsing a string"));
        return fail(error("lone leading surrogate in hex escape"));
      }
      pos_ += 2;
      auto low = hex4();
      if (!low) return fail(std::move(low.error()));
      if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (keep) append_utf8(scratch_, code);
    run = pos_;
  }
}

// The size of first_ is the number of open containers, so testing it before the push bounds the
// recursion of value_at() and skip(). The opening bracket is consumed here, not by the caller.
Result<> Reader::enter() {
  if (first_.size() >= max_depth) return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

// Consumes the closing bracket, which the caller has already seen. From here on first_.back()
// belongs to the enclosing container.
void Reader::leave() {
  ++pos_;
  first_.pop_back();
}

// Words a number by its kind, so a float such as 1.0 is not shown as an integer in the message.
std::string Reader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::unsigned_int: return fmt::format("integer `{}`", n.u);
    case Number::negative_int: return fmt::format("integer `{}`", n.i);
    case Number::floating: return describe_float(n.f);
  }
  return {};
}

// Builds the error for a value of the wrong kind. A scalar is read to its end so that the message
// can quote it, and if it is malformed its syntax error is returned instead. Arrays and objects
// are named by their first byte and stay unread.
Error Reader::invalid_type(std::string_view expected) {
  auto c = prepare();
  if (!c) return std::move(c.error());
  std::string found;
  switch (*c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (auto r = ident("ull"); !r) return std::move(r.error());
      found = "null";
      break;
    case 't':
    case 'f': {
      ++pos_;
      const bool t = *c == 't';
      if (auto r = ident(t ? "rue" : "alse"); !r) return std::move(r.error());
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      auto s = string_body(true);
      if (!s) return std::move(s.error());
      found = describe_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
      auto num = number();
      if (!num) return std::move(num.error());
      found = describe_number(*num);
    }
  }
  // Qualified because this member hides the free function of the same name, whose message is
  // reused with a position added.
  return error(json::invalid_type(found, expected).message());
}

// False means that another value follows, still unread, so the caller can go on with a different
// reader. A pending colon is consumed either way.
Result<bool> Reader::read_null() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != 'n') return false;
  ++pos_;
  if (auto r = ident("ull"); !r) return fail(std::move(r.error()));
  return true;
}

Result<bool> Reader::read_bool() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c == 't' || *c == 'f') {
    // Commits to the word: from here a misspelling such as "tru1" is a syntax error, not a wrong
    // type.
    ++pos_;
    const bool t = *c == 't';
    if (auto r = ident(t ? "rue" : "alse"); !r) return fail(std::move(r.error()));
    return t;
  }
  return fail(invalid_type("a boolean"));
}

// Avoids a copy, but the view holds only until the next string or key is decoded; a caller that
// reads on must copy it first.
Result<std::string_view> Reader::read_string_view(std::string_view expected) {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '"') return fail(invalid_type(expected));
  ++pos_;
  return string_body(true);
}

// The copying form of the above, for text that has to outlive the next read.
Result<std::string> Reader::read_string(std::string_view expected) {
  auto s = read_string_view(expected);
  if (!s) return fail(std::move(s.error()));
  return std::string(*s);
}

// Shared by the unsigned readers. An integer that is negative or above max is an invalid value; a
// float is an invalid type even when whole. As u32, 4294967296 gives the first error and 1.0 the
// second.
Result<std::uint64_t> Reader::unsigned_up_to(std::uint64_t max, std::string_view name) {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type(name));
  auto n = number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::unsigned_int:
      if (n->u > max) return fail(error(invalid_value(describe_number(*n), name).message()));
      return n->u;
    case Number::negative_int:
      return fail(error(invalid_value(describe_number(*n), name).message()));
    case Number::floating: break;
  }
  return fail(error(json::invalid_type(describe_number(*n), name).message()));
}

Result<std::uint32_t> Reader::read_u32() {
  auto r = unsigned_up_to(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return fail(std::move(r.error()));
  // The limit passed above guarantees that the cast loses nothing.
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> Reader::read_u64() {
  return unsigned_up_to(std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Positive numbers arrive as unsigned, so the upper limit has to be checked here; negative ones
// were already held to the signed range by number().
Result<std::int64_t> Reader::read_i64() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type("i64"));
  auto n = number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    case Number::unsigned_int:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(error(invalid_value(describe_number(*n), "i64").message()));
      return static_cast<std::int64_t>(n->u);
    case Number::negative_int: return n->i;
    case Number::floating: break;
  }
  return fail(error(json::invalid_type(describe_number(*n), "i64").message()));
}

Result<double> Reader::read_f64() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type("f64"));
  auto n = number();
  if (!n) return fail(std::move(n.error()));
  switch (n->kind) {
    // Large integers round to the nearest float: 18446744073709551615 becomes
    // 18446744073709551616.
    case Number::unsigned_int: return static_cast<double>(n->u);
    case Number::negative_int: return static_cast<double>(n->i);
    case Number::floating: return n->f;
  }
  return 0.0;
}

// Compares the decoded text, so a name written with escapes matches too. The first equal name
// wins, and the cursor is past the string even when none matches.
Result<std::size_t> Reader::read_variant(std::span<const std::string_view> names,
                                         std::string_view expected) {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '"') return fail(invalid_type(expected));
  ++pos_;
  auto s = string_body(true);
  if (!s) return fail(std::move(s.error()));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *s) return i;
  return fail(error(unknown_variant(*s, names).message()));
}

// Accepts "beta" as well as {"beta":null}. The object is walked by hand instead of through
// next_key(), so that read_variant() can read the key and report an unknown name.
Result<std::size_t> Reader::read_enum(std::span<const std::string_view> names) {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c == '"') return read_variant(names);
  if (*c == -1) return fail(peek_error("EOF while parsing a value"));
  if (*c != '{') return fail(peek_error("expected value"));
  if (auto r = enter(); !r) return fail(std::move(r.error()));
  skip_ws();
  if (cur() != '"') {
    if (cur() == -1) return fail(peek_error("EOF while parsing an object"));
    return fail(peek_error("key must be a string"));
  }
  auto index = read_variant(names);
  if (!index) return index;
  // Set as next_key() would do, so that read_null() expects the colon before the value.
  pending_colon_ = true;
  auto null = read_null();
  if (!null) return fail(std::move(null.error()));
  // read_null() left the value in place, so it can still be described in the message.
  if (!*null) return fail(invalid_type("unit"));
  skip_ws();
  if (cur() == -1) return fail(error("EOF while parsing an object"));
  // Anything but the closing brace is refused, a comma included, so a second key cannot follow.
  if (cur() != '}') return fail(error("expected value"));
  leave();
  return index;
}

// On success the cursor is just inside the brace, and next_key() has to be called until it gives
// no key, since that call also closes the object.
Result<> Reader::begin_object(std::string_view expected) {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '{') return fail(invalid_type(expected));
  return enter();
}

Result<> Reader::begin_array(std::string_view expected) {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  if (*c != '[') return fail(invalid_type(expected));
  return enter();
}

// Gives the next key, or none once the closing brace is consumed. After none, it must not be
// called again for this object. The key is a view into the text or scratch_, to be copied before
// its value is read if it is needed later.
Result<std::optional<std::string_view>> Reader::next_key() {
  // A value the caller did not read is skipped.
  if (pending_colon_)
    if (auto r = skip(); !r) return fail(std::move(r.error()));
  skip_ws();
  int c = cur();
  // True until the first key is reached, which is how {"a":1} needs no comma before its key while
  // later keys do.
  const bool first = first_.back();
  // Tested before the comma, so an empty object and the end after a value are both accepted. A
  // brace after a comma is caught further down as a trailing comma.
  if (c == '}') {
    leave();
    return std::optional<std::string_view>();
  }
  if (c == -1) return fail(peek_error("EOF while parsing an object"));
  if (!first) {
    if (c != ',') return fail(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    c = cur();
  }
  first_.back() = false;
  if (c == '"') {
    ++pos_;
    auto key = string_body(true);
    if (!key) return fail(std::move(key.error()));
    pending_colon_ = true;
    return std::optional<std::string_view>(*key);
  }
  if (c == '}') return fail(peek_error("trailing comma"));
  if (c == -1) return fail(peek_error("EOF while parsing a value"));
  return fail(peek_error("key must be a string"));
}

// True leaves the cursor at the start of the element, which the caller must read: unlike
// next_key(), this does not skip a value left unread, and the next call would fail for want of a
// comma. False means the array is closed, after which it must not be called again for it.
Result<bool> Reader::next_element() {
  skip_ws();
  int c = cur();
  const bool first = first_.back();
  if (c == ']') {
    leave();
    return false;
  }
  if (c == -1) return fail(peek_error("EOF while parsing a list"));
  if (!first) {
    if (c != ',') return fail(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    c = cur();
  }
  first_.back() = false;
  // Can be reached only after a comma, since a bracket in its place before was taken as the end.
  if (c == ']') return fail(peek_error("trailing comma"));
  if (c == -1) return fail(peek_error("EOF while parsing a value"));
  return true;
}

// For a caller that has read all the elements it wants and accepts no more. In [1,2,3], after two
// were read, the comma followed by 3 gives "trailing characters".
Result<> Reader::end_array() {
  skip_ws();
  switch (cur()) {
    case ']': leave(); return {};
    case ',':
      ++pos_;
      skip_ws();
      if (cur() == ']') return fail(peek_error("trailing comma"));
      return fail(peek_error("trailing characters"));
    case -1: return fail(peek_error("EOF while parsing a list"));
    default: return fail(peek_error("expected `,` or `]`"));
  }
}

// Only whitespace may follow the value; without this call, text such as "1 2" would pass as 1.
Result<> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return fail(peek_error("trailing characters"));
  return {};
}

// Takes the byte at the cursor, with whitespace and any colon already passed, so the caller must
// hand over what prepare() or cur() gave. Recurses once for each nested container, within the
// limit that enter() sets.
Result<Value> Reader::value_at(int c) {
  switch (c) {
    case -1: return fail(peek_error("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (auto r = ident("ull"); !r) return fail(std::move(r.error()));
      return Value(nullptr);
    case 't':
      ++pos_;
      if (auto r = ident("rue"); !r) return fail(std::move(r.error()));
      return Value(true);
    case 'f':
      ++pos_;
      if (auto r = ident("alse"); !r) return fail(std::move(r.error()));
      return Value(false);
    case '"': {
      ++pos_;
      auto s = string_body(true);
      if (!s) return fail(std::move(s.error()));
      return Value(std::string(*s));
    }
    case '[': {
      if (auto r = enter(); !r) return fail(std::move(r.error()));
      Value arr = Value::array();
      auto& elements = arr.get_ref<Value::array_t&>();
      while (true) {
        auto more = next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        // next_element() has already skipped the whitespace, and no colon can be pending in an
        // array, so cur() is enough.
        auto v = value_at(cur());
        if (!v) return v;
        elements.push_back(std::move(*v));
      }
      return arr;
    }
    case '{': {
      if (auto r = enter(); !r) return fail(std::move(r.error()));
      Value obj = Value::object();
      auto& members = obj.get_ref<Value::object_t&>();
      while (true) {
        auto key = next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        // Copied before the value is read, because a string inside the value may overwrite
        // scratch_, where the key may live.
        std::string k(**key);
        auto c2 = prepare();
        if (!c2) return fail(std::move(c2.error()));
        auto v = value_at(*c2);
        if (!v) return v;
        // A repeated key replaces the earlier value: {"a":1,"a":2} gives 2. The record reader
        // below refuses repeated fields instead.
        members.insert_or_assign(std::move(k), std::move(*v));
      }
      return obj;
    }
    default: {
      if (c != '-' && !is_digit(c)) return fail(peek_error("expected value"));
      auto n = number();
      if (!n) return fail(std::move(n.error()));
      switch (n->kind) {
        case Number::unsigned_int: return Value(n->u);
        case Number::negative_int: return Value(n->i);
        case Number::floating: return Value(n->f);
      }
      return Value();
    }
  }
}

Result<Value> Reader::read_value() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  return value_at(*c);
}

// Passes over one value without building it, yet checks its syntax in full, so an ignored field
// can still fail the read. Nested containers go through the same steps as in value_at() and count
// towards the same depth limit.
Result<> Reader::skip() {
  auto c = prepare();
  if (!c) return fail(std::move(c.error()));
  switch (*c) {
    case -1: return fail(peek_error("EOF while parsing a value"));
    case 'n': ++pos_; return ident("ull");
    case 't': ++pos_; return ident("rue");
    case 'f': ++pos_; return ident("alse");
    case '"': {
      ++pos_;
      auto s = string_body(false);
      if (!s) return fail(std::move(s.error()));
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      while (true) {
        auto more = next_element();
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        if (auto r = skip(); !r) return r;
      }
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      while (true) {
        auto key = next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) return {};
        // The colon after the key is consumed by prepare() at the start of this inner call.
        if (auto r = skip(); !r) return r;
      }
    }
    default: {
      if (*c != '-' && !is_digit(*c)) return fail(peek_error("expected value"));
      auto n = number();
      if (!n) return fail(std::move(n.error()));
      return {};
    }
  }
}

// The text must hold exactly one value, with nothing but whitespace around it.
Result<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto end = r.finish(); !end) return fail(std::move(end.error()));
  return v;
}

// Fills fields directly from the text. Object keys are handled in the order they are written, so
// the first bad one in the text ends the read; array elements are matched to fields by position.
Result<> read_record(Reader& r, std::string_view expected, std::span<const TextField> fields,
                     Forms forms, const OtherKeys& other) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == Reader::Kind::object) {
    if (auto b = r.begin_object(expected); !b) return b;
    // Tells a field that was given from one that was not; the fields themselves cannot show it, as
    // they may hold defaults.
    std::vector<bool> met(fields.size(), false);
    while (true) {
      auto key = r.next_key();
      if (!key) return fail(std::move(key.error()));
      if (!*key) break;
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != **key) ++i;
      if (i == fields.size()) {
        if (other) {
          // The key is passed as its own string, since the callback may read from r and overwrite
          // the view. If it leaves the value unread, next_key() skips it.
          if (auto res = other(std::string(**key), r); !res) return fail(r.locate(std::move(res.error())));
        } else if (auto s = r.skip(); !s) {
          return s;
        }
        continue;
      }
      // Checked before the second value is read, so {"a":1,"a":"x"} reports the duplicate and not
      // a wrong type.
      if (met[i]) return fail(r.error(duplicate_field(fields[i].key).message()));
      met[i] = true;
      if (auto res = fields[i].read(r); !res) return fail(r.locate(std::move(res.error())));
    }
    // Runs after the closing brace, so an error in a field that is present comes before a missing
    // one. Optional and defaulted fields keep what they held.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!met[i] && fields[i].presence == Presence::required)
        return fail(r.error(missing_field(fields[i].key).message()));
    return {};
  }
  if (*kind == Reader::Kind::array && forms == Forms::object_or_array) {
    if (auto b = r.begin_array(expected); !b) return b;
    // Once true the bracket is consumed and the array's flag is gone, so next_element() must not
    // be called again: it would look at the enclosing container.
    bool ended = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!ended) {
        auto more = r.next_element();
        if (!more) return fail(std::move(more.error()));
        ended = !*more;
      }
      if (!ended) {
        if (auto res = fields[i].read(r); !res) return fail(r.locate(std::move(res.error())));
      } else if (fields[i].presence != Presence::defaulted) {
        // Reports the index of the field that cannot be left out. With required, defaulted and
        // optional fields and the array ["a"], index 1 is passed over and the message says length
        // 2.
        return fail(r.error(invalid_length(i, with_elements(expected, fields.size())).message()));
      }
    }
    // Without an end seen in the loop, the bracket is still unread and further elements would be
    // an error.
    if (!ended) return r.end_array();
    return {};
  }
  return fail(r.invalid_type(expected));
}

namespace {
// Assigns on success alone, so a failed read leaves the default or earlier value of the field in
// place.
template <class T>
Result<> keep(T& out, Result<T>&& r) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}
}  // namespace

// The type of the target selects the reader, and with it the range and the wording of errors, so
// changing a field's type changes what input it accepts.
Result<> read_into(const Value& v, bool& out) { return keep(out, get_bool(v)); }
Result<> read_into(const Value& v, std::string& out) { return keep(out, get_string(v)); }
Result<> read_into(const Value& v, std::uint32_t& out) { return keep(out, get_u32(v)); }
Result<> read_into(const Value& v, std::uint64_t& out) { return keep(out, get_u64(v)); }
Result<> read_into(const Value& v, std::int64_t& out) { return keep(out, get_i64(v)); }
Result<> read_into(const Value& v, double& out) { return keep(out, get_f64(v)); }
// Takes a value of any kind, null included, and cannot fail.
Result<> read_into(const Value& v, Value& out) {
  out = v;
  return {};
}
// The same choice by target type for reading from text; here each call also moves the reader past
// the value when it succeeds.
Result<> read_into(Reader& r, bool& out) { return keep(out, r.read_bool()); }
Result<> read_into(Reader& r, std::string& out) { return keep(out, r.read_string()); }
Result<> read_into(Reader& r, std::uint32_t& out) { return keep(out, r.read_u32()); }
Result<> read_into(Reader& r, std::uint64_t& out) { return keep(out, r.read_u64()); }
Result<> read_into(Reader& r, std::int64_t& out) { return keep(out, r.read_i64()); }
Result<> read_into(Reader& r, double& out) { return keep(out, r.read_f64()); }
Result<> read_into(Reader& r, Value& out) { return keep(out, r.read_value()); }

// Number of containers on the deepest path: 0 for a plain value, 1 for [], 2 for [[1]].
std::size_t depth(const Value& value) {
  // Without recursion: a value built in memory may nest deeper than the stack.
  std::size_t deepest = 0;
  // Containers still to be visited, with the number of containers around each. The pointers refer
  // into value, which must not change meanwhile. The order of visits does not matter, as the
  // largest depth is kept.
  std::vector<std::pair<const Value*, std::size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [v, above] = open.back();
    open.pop_back();
    // Matters for the starting value alone, because the loop below adds nothing but containers.
    if (!v->is_array() && !v->is_object()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& inner : *v)
      if (inner.is_array() || inner.is_object()) open.emplace_back(&inner, above + 1);
  }
  return deepest;
}

}  // namespace json
