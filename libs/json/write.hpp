#pragma once
// The JSON writer of the system. Text is appended straight to a byte buffer.
//
// Compact text has no spaces and no line breaks. Pretty text puts every member
// and element on a line of its own, indented by two spaces per level, with ": "
// between key and value; empty containers stay "{}" and "[]", and nothing
// follows the closing bracket of the outermost value.
//
// Strings escape the quotation mark, the reverse solidus and the control
// characters below 0x20 (\b \t \n \f \r, the others as \u00 and two lowercase
// hex digits); every other byte is written as it is. Floats take the shortest
// text that reads back as the same float: plain decimal while the exponent of
// the first significant digit lies in [-5, 15] (an integral float keeps ".0"),
// otherwise "d.ddde+XX" / "de-X". A float that is not finite is written null.
//
// Thread safety: distinct objects: safe; a shared object: safe to write from
// any number of threads at once (the writers only read the value), unsafe
// while another thread changes that value or uses the same output buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.hpp"

namespace json {

void append_string(std::string& out, std::string_view text);
void append_float(std::string& out, double value);
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// The shortest form of a float as the writer prints it ("null" when not finite).
std::string float_text(double value);

enum class Style : std::uint8_t { compact, pretty };

// A streaming writer. Calls must form one well-formed value: inside an object
// every value follows a `key`. The writer does not check this.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void unsigned_number(std::uint64_t value);
  void signed_number(std::int64_t value);
  void float_number(double value);
  // A generic value, its objects with their keys in ascending byte order.
  void value(const Value& v);

  std::string& buffer() { return out_; }

 private:
  void before_value();
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Style style_;
  // One entry per open container: whether it holds a member yet.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);
void append_compact(std::string& out, const Value& v);

}  // namespace json
