/*
 * Turns JSON values into text by appending to a string the caller owns. Free functions format
 * single strings and numbers, and Writer puts the punctuation around them. Its state is a stack
 * with one flag per open container plus a flag saying that a key was just written. Keys, scalars
 * and opening brackets go through before_value, which settles the comma and line break before any
 * text is added, while closing brackets pop the stack. A generic value is walked recursively
 * through those same calls.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>

#include "json/value.hpp"

namespace json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // As a signed char, bytes from 0x80 up would be negative and count as control characters, so
    // UTF-8 text would be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Ordinary bytes are copied as whole runs: for a"b the quote at index 1 flushes "a" and moves
    // run to 2, and the append after the loop adds "b".
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(text, run, std::string_view::npos);
  out += '"';
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, in scientific form: "-d.ddde+XX".
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  char digits[24];
  // Drops the point and keeps the digits, so 2.5e+00 gives "25" with n = 2.
  std::size_t n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[n++] = c;
  int exponent = 0;
  const char* exp_text = sci.data() + e + 1;
  if (*exp_text == '+') ++exp_text;  // from_chars takes no plus sign
  std::from_chars(exp_text, sci.data() + sci.size(), exponent);
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // Digits before the point: 1e15 has one digit and whole = 16, so 15 zeros and ".0" follow
      // it; 2.5 has whole = 1 and splits into "2" and "5".
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out += ".0";
      } else {
        out.append(digits, whole);
        out += '.';
        out.append(digits + whole, n - whole);
      }
    } else {
      out += "0.";
      // 1.5e-05 has exponent -5, so four zeros precede "15", giving 0.000015.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  // The exponent is printed anew because to_chars pads it to two digits: 1e-06 becomes 1e-6.
  append_unsigned(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

std::string float_text(double value) {
  std::string s;
  append_float(s, value);
  return s;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(filled_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key has already placed the comma and line break, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The outermost value has no container and takes no separator.
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  if (style_ == Style::pretty) newline_indent();
}

// Needs an open container, since it reads the top of the stack. Popping before the line break puts
// the bracket at the parent's indentation; an unfilled container skips the break.
void Writer::close(char bracket) {
  const bool filled = filled_.back();
  filled_.pop_back();
  if (filled && style_ == Style::pretty) newline_indent();
  out_ += bracket;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  filled_.push_back(false);
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  filled_.push_back(false);
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::unsigned_number(std::uint64_t value) {
  before_value();
  append_unsigned(out_, value);
}

void Writer::signed_number(std::int64_t value) {
  before_value();
  append_signed(out_, value);
}

void Writer::float_number(double value) {
  before_value();
  append_float(out_, value);
}

void Writer::value(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value has no JSON form and is written as null.
    case T::discarded: null(); return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_unsigned: unsigned_number(v.get<std::uint64_t>()); return;
    case T::number_integer: signed_number(v.get<std::int64_t>()); return;
    case T::number_float: float_number(v.get<double>()); return;
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      return;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      return;
    case T::binary:
      begin_array();
      // Bytes become plain numbers, so the bytes 1 and 255 print as [1,255].
      for (auto b : v.get_binary()) unsigned_number(b);
      end_array();
      return;
  }
}

void append_compact(std::string& out, const Value& v) {
  Writer w(out);
  w.value(v);
}

std::string to_compact(const Value& v) {
  std::string s;
  append_compact(s, v);
  return s;
}

std::string to_pretty(const Value& v) {
  std::string s;
  Writer w(s, Style::pretty);
  w.value(v);
  return s;
}

}  // namespace json
