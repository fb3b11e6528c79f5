/*
 * Builds, converts, compares and prints expression values by JavaScript's coercion rules, without
 * object identity. Two recursive appenders, one for string conversion and one for JSON, write into
 * a single output string under a byte limit. The bounded wrappers pass the language's limit and
 * call limits::refuse when it is exceeded, while the unbounded ones pass the largest size.
 * Converting a compound value to a number goes through its text, and loose equality builds on both
 * conversions. Equality, size and depth are recursive walks over the same tree.
 */
#include "cnc-gcode/expression/value.hpp"

#include <cmath>
#include <ostream>

#include "cnc-gcode/expression/decimal.hpp"
#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/unicode.hpp"
#include "cnc-gcode/js_number.hpp"

namespace cnc_gcode::expression::value {

// ---- NativeFunction ----

NativeFunction::NativeFunction(Kind kind) : kind_(kind) {}

// Only a function of kind Math gives math_ a meaning; the other kinds keep the default and must
// not be judged by it.
NativeFunction NativeFunction::math(MathFunction fn) {
  NativeFunction f(Kind::Math);
  f.math_ = fn;
  return f;
}

// The receiver sits behind a pointer because Value itself stores a NativeFunction, and a direct
// member would make the type contain itself.
NativeFunction NativeFunction::method(MethodKind kind, Value receiver) {
  NativeFunction f(Kind::Method);
  f.method_ = kind;
  f.receiver_ = std::make_unique<Value>(std::move(receiver));
  return f;
}

// A unique_ptr cannot be copied, so the receiver is cloned with its whole tree. Kinds without a
// receiver keep a null pointer.
NativeFunction::NativeFunction(const NativeFunction& other)
    : kind_(other.kind_),
      math_(other.math_),
      method_(other.method_),
      receiver_(other.receiver_ ? std::make_unique<Value>(*other.receiver_) : nullptr) {}

// The copy is finished before the move assignment replaces anything, so a failed allocation leaves
// this function as it was, and `other` may even lie inside the receiver being replaced.
NativeFunction& NativeFunction::operator=(const NativeFunction& other) {
  if (this != &other) *this = NativeFunction(other);
  return *this;
}

// Defined where Value is complete, since destroying the unique_ptr deletes a Value.
NativeFunction::~NativeFunction() = default;

// ---- Object ----

Object::Object() = default;
// The copy, move and destroy operations need the complete Property, which the class definition in
// the header does not have yet.
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// Going through set_str keeps names unique: the pairs a=1, b=2, a=3 give a=3, b=2, with the first
// place and the last value.
Object Object::from_pairs(std::vector<std::pair<std::string, Value>> pairs) {
  Object o;
  for (auto& [name, v] : pairs) o.set_str(name, std::move(v));
  return o;
}

void Object::set(std::string name, Value value) {
  if (Value* slot = find(name)) {
    *slot = std::move(value);
    return;
  }
  entries_.push_back(Property{std::move(name), std::move(value)});
}

// Differs from set in that a string is built for the name only when it is appended; replacing a
// value needs no copy of the name.
void Object::set_str(std::string_view name, Value value) {
  if (Value* slot = find(name)) {
    *slot = std::move(value);
    return;
  }
  entries_.push_back(Property{std::string(name), std::move(value)});
}

// A linear scan by exact bytes, null when the name is absent.
const Value* Object::find(std::string_view name) const {
  for (const auto& p : entries_)
    if (p.name == name) return &p.value;
  return nullptr;
}

// The pointer refers into the entry vector, so setting a new name afterwards can move the storage
// and leave it dangling.
Value* Object::find(std::string_view name) {
  for (auto& p : entries_)
    if (p.name == name) return &p.value;
  return nullptr;
}

// ---- Value ----

Value Value::array(Array a) { return Value(Storage(std::move(a))); }
Value Value::object(Object o) { return Value(Storage(std::move(o))); }
Value Value::function(NativeFunction f) { return Value(Storage(std::move(f))); }

namespace {
// Objects and functions print as fixed texts, whatever they contain.
constexpr std::string_view kObjectText = "[object Object]";
constexpr std::string_view kFunctionText = "function () { [native code] }";
}  // namespace

// The limit applies to the whole of `out`, including what it held on entry, which is how nested
// calls share one budget.
bool append_js_string(std::string& out, const Value& v, std::size_t max_bytes) {
  switch (v.kind()) {
    case Value::Kind::Undefined: out += "undefined"; break;
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number: js::append_number(out, v.as_number()); break;
    case Value::Kind::String:
      // Tested before appending, so a string that is too long is not copied first.
      if (out.size() + v.as_string().size() > max_bytes) return false;
      out += v.as_string();
      break;
    case Value::Kind::Array: {
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        // Inside an array, undefined and null add no text, but their comma is already written: [1,
        // null, 2] gives "1,,2". Only outside an array do they print their names.
        if (e.is_undefined() || e.is_null()) continue;
        if (!append_js_string(out, e, max_bytes)) return false;
        if (out.size() > max_bytes) return false;
      }
      break;
    }
    case Value::Kind::Object: out += kObjectText; break;
    case Value::Kind::Function: out += kFunctionText; break;
  }
  // Fixed words, numbers and the commas of skipped elements were appended untested, so this is
  // where they are held to the limit.
  return out.size() <= max_bytes;
}

std::string Value::to_js_string() const {
  if (is_string()) return as_string();
  std::string out;
  // No length can pass the largest size, so the result needs no check.
  append_js_string(out, *this, static_cast<std::size_t>(-1));
  return out;
}

std::optional<std::string> to_js_string_bounded(const Value& v) {
  std::string out;
  if (!append_js_string(out, v, limits::kMaxStringBytes)) {
    limits::refuse(limits::Bound::string_bytes);
    return std::nullopt;
  }
  return out;
}

// Undefined is NaN but null is 0. Compound values are read through their text: [] becomes "" and
// then 0, [5] becomes 5, and [1, 2] becomes "1,2", which is NaN.
double Value::to_number() const {
  switch (kind()) {
    case Kind::Undefined: return std::nan("");
    case Kind::Null: return 0;
    case Kind::Bool: return as_bool() ? 1 : 0;
    case Kind::Number: return as_number();
    case Kind::String: return string_to_number(as_string());
    default: {
      // The text of a huge array is not a number anyway once it holds a comma;
      // a text past the bound is treated as not a number.
      auto text = to_js_string_bounded(*this);
      return text ? string_to_number(*text) : std::nan("");
    }
  }
}

// The whole text must consist of digits; there is no parsing of a leading part. "ff" in radix 16
// gives 15, then 15 * 16 + 15 = 255. Long input loses precision or reaches infinity instead of
// wrapping around.
std::optional<double> digits_value(std::string_view digits, unsigned radix) {
  if (digits.empty() || radix < 2 || radix > 36) return std::nullopt;
  double result = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (radix > 10 && c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (radix > 10 && c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Letters are mapped up to 35 first, so this test is what refuses "g" (16) in radix 16 and "2"
    // in radix 2.
    if (d >= radix) return std::nullopt;
    result = result * radix + d;
  }
  return result;
}

double string_to_number(std::string_view text) {
  std::string_view s = unicode::trim_js_space(text);
  // Empty or blank text is 0, not NaN.
  if (s.empty()) return 0;
  // The radix prefix is looked for before a sign is removed, so "0x10" is 16 while "-0x10" goes on
  // to the decimal rules and ends as NaN.
  if (s.size() >= 2 && s[0] == '0') {
    unsigned radix = 0;
    switch (s[1]) {
      case 'x': case 'X': radix = 16; break;
      case 'b': case 'B': radix = 2; break;
      case 'o': case 'O': radix = 8; break;
      default: break;
    }
    // A zero radix means that no prefix was found, so "0.5" falls through to the decimal reader.
    // "0x" alone has no digits and is NaN.
    if (radix != 0) {
      auto v = digits_value(s.substr(2), radix);
      return v ? *v : std::nan("");
    }
  }
  double sign = 1;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  if (s == "Infinity") return sign * HUGE_VAL;
  const std::size_t n = decimal::literal_length(s);
  // The literal has to cover all the remaining text; "12px" is refused as a whole, not read as 12.
  if (n == 0 || n != s.size()) return std::nan("");
  // Multiplying by the sign keeps negative zero, which "-1e-400" yields.
  return sign * decimal::read(s);
}

// A canonical array index: "0", or decimal digits not starting with "0".
// Gives the index, saturated at the largest size when it does not fit.
std::optional<std::size_t> canonical_index(std::string_view key) {
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  std::size_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::size_t>(c - '0');
    // Tests for overflow before multiplying. Once saturated, n stays at the largest size, but the
    // loop goes on so that a later character that is not a digit still gives nothing.
    if (n > (static_cast<std::size_t>(-1) - d) / 10) n = static_cast<std::size_t>(-1);
    else n = n * 10 + d;
  }
  return n;
}

// Drops the fraction, then wraps modulo 2^32. NaN and the infinities give 0.
std::uint32_t to_uint32(double d) {
  if (!std::isfinite(d)) return 0;
  double r = std::fmod(std::trunc(d), 4294967296.0);
  // fmod keeps the sign of its operand, so -1 stays -1 and becomes 4294967295 here. The cast needs
  // a value in range, as converting a negative double to unsigned is undefined.
  if (r < 0) r += 4294967296.0;
  return static_cast<std::uint32_t>(r);
}

// Both zeros, NaN and the empty string are false; "0" and empty arrays or objects are true.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Number: {
      const double d = v.as_number();
      return !(d == 0 || std::isnan(d));
    }
    case Value::Kind::String: return !v.as_string().empty();
    default: return true;
  }
}

bool structural_equals(const Value& a, const Value& b) {
  // Settles mixed kinds at once, so null differs from undefined and the cases below can read `b`
  // with the accessor for `a`'s kind.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Number: return a.as_number() == b.as_number();
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!structural_equals(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Object: {
      const auto& x = a.as_object().entries();
      const auto& y = b.as_object().entries();
      if (x.size() != y.size()) return false;
      // Entries are compared by position, so the same names and values set in another order are
      // not equal.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].name != y[i].name || !structural_equals(x[i].value, y[i].value)) return false;
      return true;
    }
    // Math functions differ by their function and methods by name and receiver; for the other
    // kinds the kind says everything. The receiver is dereferenced, so a Method must come from
    // NativeFunction::method.
    case Value::Kind::Function: {
      const auto& f = a.as_function();
      const auto& g = b.as_function();
      if (f.kind() != g.kind()) return false;
      if (f.kind() == NativeFunction::Kind::Math) return f.math_function() == g.math_function();
      if (f.kind() == NativeFunction::Kind::Method)
        return f.method_kind() == g.method_kind() && structural_equals(*f.receiver(), *g.receiver());
      return true;
    }
  }
  return false;
}

bool Value::strict_equals(const Value& other) const {
  // Testing the left side is enough: a compound right side has a different kind from any simple
  // left side, which structural_equals refuses.
  if (is_compound()) return false;
  if (is_number() && other.is_number()) return as_number() == other.as_number();
  return structural_equals(*this, other);
}

bool Value::loose_equals(const Value& other) const {
  // The rules restart with converted operands; each restart removes a Bool or
  // a compound value, so this ends after a few rounds. Operands are copied only
  // when they are converted.
  const Value* left = this;
  const Value* right = &other;
  // Converted operands live here, outside the loop, because the pointers must stay valid in the
  // following rounds.
  Value left_store, right_store;
  auto replace_left = [&](Value v) { left_store = std::move(v); left = &left_store; };
  auto replace_right = [&](Value v) { right_store = std::move(v); right = &right_store; };
  for (;;) {
    // Null and undefined equal each other and nothing else. This has to come before the
    // conversions, where null would turn into 0 and equal the number 0.
    if (left->is_undefined() || left->is_null()) return right->is_undefined() || right->is_null();
    if (right->is_undefined() || right->is_null()) return false;
    if (right->is_number()) {
      if (left->is_bool()) { replace_left(Value::number(left->to_number())); continue; }
      if (left->is_string()) return left->to_number() == right->to_number();
    }
    if (right->is_string()) {
      if (left->is_bool()) { replace_left(Value::number(left->to_number())); continue; }
      if (left->is_number()) return left->to_number() == right->to_number();
    }
    if (left->is_bool()) { replace_left(Value::number(left->to_number())); continue; }
    if (right->is_bool()) { replace_right(Value::number(right->to_number())); continue; }
    // Booleans are gone by now. For [0] == false, the right side became 0 in the first round; the
    // array becomes "0" here, and the next round compares 0 with 0.
    if (left->is_compound()) {
      if (right->is_compound()) return false;
      auto text = to_js_string_bounded(*left);
      // A text past the bound makes the comparison false; to_js_string_bounded has already called
      // limits::refuse.
      if (!text) return false;
      replace_left(Value::string(std::move(*text)));
      continue;
    }
    if (right->is_compound()) {
      auto text = to_js_string_bounded(*right);
      if (!text) return false;
      replace_right(Value::string(std::move(*text)));
      continue;
    }
    if (left->is_number() && right->is_number()) return left->as_number() == right->as_number();
    // Two strings are all that can get here, and they are compared by content without number
    // conversion: "1" and "1.0" differ.
    return structural_equals(*left, *right);
  }
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // With a signed char, the bytes of UTF-8 sequences would be negative and pass for control
    // characters; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        // Control characters without a short escape take four hex digits: 31 gives 1 and 15,
        // written as 001f after the "u".
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

bool has_json_form(const Value& v) { return !v.is_undefined() && !v.is_function(); }

// False can mean no JSON form or too long. Callers test has_json_form first, so for them it means
// too long.
bool append_json(std::string& out, const Value& v, std::size_t max_bytes) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::Function: return false;
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number:
      // JSON has no NaN or infinity, so null takes their place.
      if (std::isfinite(v.as_number())) js::append_number(out, v.as_number());
      else out += "null";
      break;
    case Value::Kind::String:
      if (out.size() + v.as_string().size() > max_bytes) return false;
      append_json_string(out, v.as_string());
      break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        // An array keeps its positions, so an element without a JSON form is written as null,
        // whereas an object drops the whole property.
        if (!has_json_form(e)) out += "null";
        else if (!append_json(out, e, max_bytes)) return false;
        if (out.size() > max_bytes) return false;
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& p : v.as_object().entries()) {
        if (!has_json_form(p.value)) continue;
        if (!first) out.push_back(',');
        // Cleared only when a property is really written, so dropped ones leave no stray comma.
        first = false;
        append_json_string(out, p.name);
        out.push_back(':');
        if (!append_json(out, p.value, max_bytes)) return false;
        if (out.size() > max_bytes) return false;
      }
      out.push_back('}');
      break;
    }
  }
  // Catches the quotes, escapes and closing brackets that were added after the earlier tests.
  return out.size() <= max_bytes;
}

}  // namespace

std::optional<std::string> to_json(const Value& v) {
  if (!has_json_form(v)) return std::nullopt;
  std::string out;
  append_json(out, v, static_cast<std::size_t>(-1));
  return out;
}

// Nothing has two causes here, and only the one of length calls limits::refuse.
std::optional<std::string> to_json_bounded(const Value& v) {
  if (!has_json_form(v)) return std::nullopt;
  std::string out;
  if (!append_json(out, v, limits::kMaxStringBytes)) {
    limits::refuse(limits::Bound::string_bytes);
    return std::nullopt;
  }
  return out;
}

// Each node counts its own Value once. For a property, the embedded Value is subtracted because
// the recursive call adds it again. String lengths are used, not capacities, so the sum is an
// estimate.
std::size_t footprint(const Value& v) {
  std::size_t n = sizeof(Value);
  switch (v.kind()) {
    case Value::Kind::String: n += v.as_string().size(); break;
    case Value::Kind::Array:
      for (const Value& e : v.as_array()) n += footprint(e);
      break;
    case Value::Kind::Object:
      for (const auto& p : v.as_object().entries())
        n += sizeof(Property) - sizeof(Value) + p.name.size() + footprint(p.value);
      break;
    case Value::Kind::Function:
      if (const Value* r = v.as_function().receiver()) n += footprint(*r);
      break;
    default: break;
  }
  return n;
}

// A number or an empty array gives 1 and [[3]] gives 3. A bound method is one deeper than its
// receiver.
int depth(const Value& v) {
  int inner = 0;
  switch (v.kind()) {
    case Value::Kind::Array:
      for (const Value& e : v.as_array()) inner = std::max(inner, depth(e));
      break;
    case Value::Kind::Object:
      for (const auto& p : v.as_object().entries()) inner = std::max(inner, depth(p.value));
      break;
    case Value::Kind::Function:
      if (const Value* r = v.as_function().receiver()) inner = depth(*r);
      break;
    default: break;
  }
  return inner + 1;
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  // Indexed by the number of the kind, so the names must stay in the order of Value::Kind.
  static constexpr const char* kNames[] = {"undefined", "null",   "bool",   "number",
                                           "string",    "array",  "object", "function"};
  os << kNames[static_cast<int>(v.kind())];
  if (v.is_undefined() || v.is_null()) return os;
  // Functions have no JSON form and fall through to their string text.
  if (auto json = to_json(v)) return os << ' ' << *json;
  return os << ' ' << v.to_js_string();
}

}  // namespace cnc_gcode::expression::value
