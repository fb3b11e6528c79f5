#pragma once
// Values of the expression language. A value is a self-contained tree, copied
// whole when it is read: values have no identity, so two arrays, objects or
// functions are never the same thing (and never equal, not even to themselves).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cnc_gcode::expression::value {

class Value;
struct Property;

enum class MathFunction {
  abs, acos, asin, atan, atan2, cbrt, ceil, cos, exp, floor, hypot, log,
  log10, log2, max, min, pow, round, sign, sin, sqrt, tan, trunc,
};

enum class MethodKind { toFixed, toString, toUpperCase, toLowerCase, trim, join };

// What a function value is: always one of the built-ins.
class NativeFunction {
 public:
  enum class Kind {
    ParseFloat, ParseInt, Number, String, Boolean, Math, JsonStringify, DateNow,
    MapWcsToPValue, Method,
  };

  explicit NativeFunction(Kind kind);
  static NativeFunction math(MathFunction fn);
  // A method bound to (a copy of) the value it was read from.
  static NativeFunction method(MethodKind kind, Value receiver);

  NativeFunction(const NativeFunction& other);
  NativeFunction(NativeFunction&&) noexcept = default;
  NativeFunction& operator=(const NativeFunction& other);
  NativeFunction& operator=(NativeFunction&&) noexcept = default;
  ~NativeFunction();

  Kind kind() const { return kind_; }
  MathFunction math_function() const { return math_; }
  MethodKind method_kind() const { return method_; }
  // The bound receiver of a Method; null for every other kind.
  const Value* receiver() const { return receiver_.get(); }

 private:
  Kind kind_;
  MathFunction math_ = MathFunction::abs;
  MethodKind method_ = MethodKind::toFixed;
  std::unique_ptr<Value> receiver_;
};

// An ordered list of named values, names unique, kept in the order in which
// they were first set. Also the scope of variables.
class Object {
 public:
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  static Object from_pairs(std::vector<std::pair<std::string, Value>> pairs);

  // Replaces the value of an existing name in place, or appends the name.
  void set(std::string name, Value value);
  void set_str(std::string_view name, Value value);

  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);

  const std::vector<Property>& entries() const { return entries_; }
  std::vector<Property>& entries() { return entries_; }
  // Defined below, where Property is complete (clang instantiates the
  // vector's members here otherwise).
  std::size_t size() const;
  bool empty() const;

 private:
  std::vector<Property> entries_;
};

struct Undefined {
  friend bool operator==(Undefined, Undefined) = default;
};
struct Null {
  friend bool operator==(Null, Null) = default;
};
using Array = std::vector<Value>;

class Value {
 public:
  // Declared in this order; the order is part of the model.
  enum class Kind { Undefined, Null, Bool, Number, String, Array, Object, Function };

  Value() = default;
  static Value undefined() { return Value(); }
  static Value null() { return Value(Storage(Null{})); }
  static Value boolean(bool b) { return Value(Storage(b)); }
  static Value number(double d) { return Value(Storage(d)); }
  static Value string(std::string s) { return Value(Storage(std::move(s))); }
  static Value array(Array a);
  static Value object(Object o);
  static Value function(NativeFunction f);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_function() const { return kind() == Kind::Function; }
  // Array, Object or Function.
  bool is_compound() const { return kind() >= Kind::Array; }

  bool as_bool() const { return std::get<bool>(storage_); }
  double as_number() const { return std::get<double>(storage_); }
  const std::string& as_string() const { return std::get<std::string>(storage_); }
  const Array& as_array() const { return std::get<Array>(storage_); }
  Array& as_array() { return std::get<Array>(storage_); }
  const Object& as_object() const { return std::get<Object>(storage_); }
  Object& as_object() { return std::get<Object>(storage_); }
  const NativeFunction& as_function() const { return std::get<NativeFunction>(storage_); }

  std::string to_js_string() const;
  double to_number() const;
  bool loose_equals(const Value& other) const;
  bool strict_equals(const Value& other) const;

 private:
  using Storage =
      std::variant<Undefined, Null, bool, double, std::string, Array, Object, NativeFunction>;
  explicit Value(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

struct Property {
  std::string name;
  Value value;
};

inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }

// The JavaScript StringToNumber rule: NaN when the text is not a number.
double string_to_number(std::string_view text);
// Digits of a radix from 2 to 36, accumulated in a float; nothing when empty or
// when a character is not a digit of the radix.
std::optional<double> digits_value(std::string_view digits, unsigned radix);
// The JSON.stringify form with one argument; nothing for undefined and functions.
std::optional<std::string> to_json(const Value& v);
std::uint32_t to_uint32(double d);
// A canonical array index: "0", or decimal digits not starting with "0" (so not
// "01", "-1", "1.5" or "+1"). Saturates at the largest size when too large.
std::optional<std::size_t> canonical_index(std::string_view key);
bool truthy(const Value& v);
// Same kind with equal contents (NaN is not equal to NaN; 0 equals -0).
bool structural_equals(const Value& a, const Value& b);
inline bool operator==(const Value& a, const Value& b) { return structural_equals(a, b); }

// Appends the text of `v`; false (with `out` in an unspecified state) when the
// result would pass `max_bytes`.
bool append_js_string(std::string& out, const Value& v, std::size_t max_bytes);
// to_js_string with the language's string bound; nothing past it.
std::optional<std::string> to_js_string_bounded(const Value& v);
// As to_json, but nothing also when the text would pass the string bound.
std::optional<std::string> to_json_bounded(const Value& v);
// An approximate count of the bytes that the value holds.
std::size_t footprint(const Value& v);
// 1 for a value without children, one more for each level of nesting.
int depth(const Value& v);

// For test diagnostics: the kind and the text of a value.
std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace cnc_gcode::expression::value

namespace cnc_gcode::expression {
using value::Object;
using value::Value;
}  // namespace cnc_gcode::expression
