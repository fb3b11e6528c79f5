// The built-in functions and global names of the expression language.

#include <chrono>
#include <cmath>
#include <limits>

#include "cnc-gcode/expression/decimal.hpp"
#include "cnc-gcode/expression/evaluate.hpp"
#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/unicode.hpp"
#include "cnc-gcode/js_number.hpp"

namespace cnc_gcode::expression::value {
namespace {

using Kind = NativeFunction::Kind;

// The fallback is static because the function returns a reference; a local would be gone on
// return. A reference to a real argument lives only as long as `args`.
const Value& arg(const std::vector<Value>& args, std::size_t i) {
  static const Value kUndefined;
  return i < args.size() ? args[i] : kUndefined;
}

// A missing argument is converted as undefined, not as 0.
double number_arg(const std::vector<Value>& args, std::size_t i) { return arg(args, i).to_number(); }

// Leading white space, then an optional sign; gives the sign and leaves the rest.
double take_sign(std::string_view& s) {
  // Space goes first, so " -5" gives -1 and leaves "5". One sign at most is taken: "+-5" leaves
  // "-5", which is no literal, and `parse_float` then gives NaN.
  s = unicode::skip_js_space(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    const double sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    return sign;
  }
  return 1;
}

// Reads the longest numeric prefix and ignores the rest, so "12px" gives 12. An empty optional
// means the text could not be produced within bounds; text that is no number is an ordinary
// result, NaN.
std::optional<Value> parse_float(const Value& v) {
  auto text = to_js_string_bounded(v);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  const double sign = take_sign(s);
  // Tested before the literal, which must contain a digit. Only the prefix has to match, and the
  // case matters.
  if (s.starts_with("Infinity")) return Value::number(sign * HUGE_VAL);
  const std::size_t n = decimal::literal_length(s);
  if (n == 0) return Value::number(std::nan(""));
  // Multiplying by the sign, rather than reading it with the digits, makes "-0" give negative
  // zero.
  return Value::number(sign * decimal::read(s.substr(0, n)));
}

// Letters count from 10 in either case: 'f' is 15, a digit in radix 16 but not in radix 15.
bool is_radix_digit(char c, unsigned radix) {
  unsigned d;
  if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
  else return false;
  return d < radix;
}

std::optional<Value> parse_int(const std::vector<Value>& args) {
  std::uint32_t radix = 0;
  // Radix 0 means "not given" and is settled once the text has been seen; an explicit 0 is treated
  // the same.
  if (args.size() >= 2 && !args[1].is_undefined()) radix = to_uint32(args[1].to_number());
  auto text = to_js_string_bounded(arg(args, 0));
  if (!text) return std::nullopt;
  std::string_view s = *text;
  const double sign = take_sign(s);
  // The 0x prefix counts only when the radix is open or 16: "0x1F" gives 31, but with radix 10 the
  // scan stops at the x and gives 0. This test must precede the default to 10, or an open radix
  // could no longer become 16.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && (radix == 0 || radix == 16)) {
    s.remove_prefix(2);
    radix = 16;
  } else if (radix == 0) {
    radix = 10;
  } else if (radix < 2 || radix > 36) {
    return Value::number(std::nan(""));
  }
  std::size_t n = 0;
  while (n < s.size() && is_radix_digit(s[n], radix)) ++n;
  auto v = digits_value(s.substr(0, n), radix);
  return Value::number(v ? sign * *v : std::nan(""));
}

// Shared by max and min. It starts from the opposite infinity, so any number replaces it, and an
// empty list returns that start: -Infinity for max, Infinity for min.
double extreme(const std::vector<Value>& args, bool largest) {
  double best = largest ? -HUGE_VAL : HUGE_VAL;
  bool nan = false;
  for (const Value& a : args) {
    const double d = a.to_number();
    if (std::isnan(d)) {
      // NaN has to be remembered apart, since its comparisons are all false and it would otherwise
      // drop out of the result.
      nan = true;
      continue;
    }
    // Zeros of either sign compare equal, so the second half breaks the tie: max prefers +0 and
    // min prefers -0, whatever their order.
    if (largest ? (d > best || (d == 0 && best == 0 && !std::signbit(d)))
                : (d < best || (d == 0 && best == 0 && std::signbit(d))))
      best = d;
  }
  return nan ? std::nan("") : best;
}

double math(MathFunction fn, const std::vector<Value>& args) {
  const double a = number_arg(args, 0);
  switch (fn) {
    case MathFunction::abs: return std::fabs(a);
    case MathFunction::acos: return std::acos(a);
    case MathFunction::asin: return std::asin(a);
    case MathFunction::atan: return std::atan(a);
    case MathFunction::atan2: return std::atan2(a, number_arg(args, 1));
    case MathFunction::cbrt: return std::cbrt(a);
    case MathFunction::ceil: return std::ceil(a);
    case MathFunction::cos: return std::cos(a);
    case MathFunction::exp: return std::exp(a);
    case MathFunction::floor: return std::floor(a);
    case MathFunction::hypot: {
      double sum = -0.0;
      for (const Value& v : args) {
        const double d = v.to_number();
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    case MathFunction::log: return std::log(a);
    case MathFunction::log10: return std::log10(a);
    case MathFunction::log2: return std::log2(a);
    case MathFunction::max: return extreme(args, true);
    case MathFunction::min: return extreme(args, false);
    case MathFunction::pow: return std::pow(a, number_arg(args, 1));
    // Halves go up, towards positive infinity: 2.5 gives 3 and -2.5 gives -2, where std::round
    // would give -3.
    case MathFunction::round: return std::floor(a + 0.5);
    // Falls through to `a` itself for zero and NaN, which keeps the sign of -0 and passes NaN on.
    case MathFunction::sign: return a > 0 ? 1.0 : a < 0 ? -1.0 : a;
    case MathFunction::sin: return std::sin(a);
    case MathFunction::sqrt: return std::sqrt(a);
    case MathFunction::tan: return std::tan(a);
    case MathFunction::trunc: return std::trunc(a);
  }
  return std::nan("");
}

// Runs a method on the value it was taken from. An empty optional means the call is refused, for
// instance because the receiver has the wrong type. The receiver is dereferenced unchecked, so
// `fn` must be of kind Method and carry one.
std::optional<Value> method(const NativeFunction& fn, const std::vector<Value>& args) {
  const Value& receiver = *fn.receiver();
  switch (fn.method_kind()) {
    case MethodKind::toFixed: {
      if (!receiver.is_number()) return std::nullopt;
      // Truncation comes before the range check, so -0.5 counts as 0 and 100.9 as 100. NaN, as
      // from a missing argument, becomes 0.
      double digits = std::trunc(number_arg(args, 0));
      if (std::isnan(digits)) digits = 0;
      // Must stay ahead of the cast below: converting a negative or too large double to unsigned
      // is undefined.
      if (digits < 0 || digits > 100) return std::nullopt;
      return Value::string(js::to_fixed(receiver.as_number(), static_cast<unsigned>(digits)));
    }
    case MethodKind::toString: {
      if (!receiver.is_string() && !receiver.is_number() && !receiver.is_bool())
        return std::nullopt;
      // Only base 10 is offered. The argument is converted first, so the text "10" is accepted
      // too, while 16 refuses the call.
      if (!args.empty() && !args[0].is_undefined() && args[0].to_number() != 10)
        return std::nullopt;
      return Value::string(receiver.to_js_string());
    }
    case MethodKind::toUpperCase:
    case MethodKind::toLowerCase: {
      if (!receiver.is_string()) return std::nullopt;
      // The result needs its own bound because case mapping can lengthen text: ß becomes SS in
      // upper case.
      auto text = fn.method_kind() == MethodKind::toUpperCase
                      ? unicode::to_upper(receiver.as_string(), limits::kMaxStringBytes)
                      : unicode::to_lower(receiver.as_string(), limits::kMaxStringBytes);
      if (!text) {
        // Names the bound that was hit, which sets this apart from a refusal over the receiver's
        // type.
        limits::refuse(limits::Bound::string_bytes);
        return std::nullopt;
      }
      return Value::string(std::move(*text));
    }
    case MethodKind::trim:
      if (!receiver.is_string()) return std::nullopt;
      // Needs no bound check, since trimming cannot lengthen the text.
      return Value::string(std::string(unicode::trim_white_space(receiver.as_string())));
    case MethodKind::join: {
      if (!receiver.is_array()) return std::nullopt;
      std::string separator = ",";
      // An undefined separator means the comma, but null is converted to text like any other
      // value.
      if (!args.empty() && !args[0].is_undefined()) {
        auto text = to_js_string_bounded(args[0]);
        if (!text) return std::nullopt;
        separator = std::move(*text);
      }
      std::string out;
      bool first = true;
      for (const Value& e : receiver.as_array()) {
        // The separator goes in before the element is looked at, so empty elements keep their
        // place: 1, null, 2 joins to "1,,2".
        if (!first) out += separator;
        first = false;
        // Stops a long separator from piling up across empty elements, which never reach the
        // bounded append below. The text can overshoot by one separator at most.
        if (out.size() > limits::kMaxStringBytes) break;
        if (e.is_undefined() || e.is_null()) continue;
        if (!append_js_string(out, e, limits::kMaxStringBytes)) {
          limits::refuse(limits::Bound::string_bytes);
          return std::nullopt;
        }
      }
      // Catches both the early break and a last separator followed by an empty element, which
      // leaves the loop without a check.
      if (out.size() > limits::kMaxStringBytes) {
        limits::refuse(limits::Bound::string_bytes);
        return std::nullopt;
      }
      return Value::string(std::move(out));
    }
  }
  return std::nullopt;
}

double now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a negative time.
  if (since.count() < 0) return 0;
  return static_cast<double>(duration_cast<milliseconds>(since).count());
}

}  // namespace

// Dispatches on the kind of function. An empty optional means the call failed, which differs from
// a call that succeeds with the value undefined.
std::optional<Value> call_native(const NativeFunction& fn, const std::vector<Value>& args) {
  switch (fn.kind()) {
    case Kind::Number:
      // Tests for an empty list instead of using `arg`, because no argument gives 0 while an
      // explicit undefined is converted.
      return Value::number(args.empty() ? 0.0 : args[0].to_number());
    case Kind::String: {
      if (args.empty()) return Value::string({});
      auto text = to_js_string_bounded(args[0]);
      if (!text) return std::nullopt;
      return Value::string(std::move(*text));
    }
    case Kind::Boolean: return Value::boolean(truthy(arg(args, 0)));
    case Kind::ParseFloat: return parse_float(arg(args, 0));
    case Kind::ParseInt: return parse_int(args);
    case Kind::Math: return Value::number(math(fn.math_function(), args));
    case Kind::JsonStringify: {
      const Value& v = arg(args, 0);
      // These have no JSON text, so the call succeeds with undefined, not with a string or a
      // refusal.
      if (v.is_undefined() || v.is_function()) return Value::undefined();
      auto json = to_json_bounded(v);
      if (!json) return std::nullopt;
      return Value::string(std::move(*json));
    }
    case Kind::DateNow: return Value::number(now_ms());
    case Kind::MapWcsToPValue: {
      auto text = to_js_string_bounded(arg(args, 0));
      if (!text) return std::nullopt;
      static constexpr std::string_view kSystems[] = {"G54", "G55", "G56", "G57", "G58", "G59"};
      // Numbers the systems from 1: "G54" gives 1 and "G59" gives 6. The match is exact, so "g54"
      // or "G59.1" gives 0, the same as any unknown text.
      for (int i = 0; i < 6; ++i)
        if (*text == kSystems[i]) return Value::number(i + 1);
      return Value::number(0);
    }
    case Kind::Method: return method(fn, args);
  }
  return std::nullopt;
}

namespace {

Value make_math() {
  Object m;
  m.set_str("E", Value::number(2.718281828459045));
  m.set_str("LN10", Value::number(2.302585092994046));
  m.set_str("LN2", Value::number(0.6931471805599453));
  m.set_str("LOG10E", Value::number(0.4342944819032518));
  m.set_str("LOG2E", Value::number(1.4426950408889634));
  m.set_str("PI", Value::number(3.141592653589793));
  m.set_str("SQRT1_2", Value::number(0.7071067811865476));
  m.set_str("SQRT2", Value::number(1.4142135623730951));
  // Ties script names to the enum that `math` switches on. A new function needs an entry here and
  // a case there; without the case it returns NaN.
  static constexpr std::pair<std::string_view, MathFunction> kFunctions[] = {
      {"abs", MathFunction::abs},     {"acos", MathFunction::acos},
      {"asin", MathFunction::asin},   {"atan", MathFunction::atan},
      {"atan2", MathFunction::atan2}, {"cbrt", MathFunction::cbrt},
      {"ceil", MathFunction::ceil},   {"cos", MathFunction::cos},
      {"exp", MathFunction::exp},     {"floor", MathFunction::floor},
      {"hypot", MathFunction::hypot}, {"log", MathFunction::log},
      {"log10", MathFunction::log10}, {"log2", MathFunction::log2},
      {"max", MathFunction::max},     {"min", MathFunction::min},
      {"pow", MathFunction::pow},     {"round", MathFunction::round},
      {"sign", MathFunction::sign},   {"sin", MathFunction::sin},
      {"sqrt", MathFunction::sqrt},   {"tan", MathFunction::tan},
      {"trunc", MathFunction::trunc},
  };
  for (auto [name, fn] : kFunctions) m.set_str(name, Value::function(NativeFunction::math(fn)));
  return Value::object(std::move(m));
}

Value make_single(std::string_view name, Kind kind) {
  return Value::object(Object::from_pairs({{std::string(name), Value::function(NativeFunction(kind))}}));
}

}  // namespace

// The pointer refers to static storage, so it stays valid and the caller must not free it. Names
// are case-sensitive, and an unknown one gives nullptr. The first call builds all the values,
// whichever name it asks for, and the language makes that initialisation thread-safe.
const Value* global_constant(std::string_view name) {
  // Immutable, built once; readers get copies, so every use sees them afresh.
  static const Value kMath = make_math();
  static const Value kJson = make_single("stringify", Kind::JsonStringify);
  static const Value kDate = make_single("now", Kind::DateNow);
  static const Value kNumber = Value::function(NativeFunction(Kind::Number));
  static const Value kString = Value::function(NativeFunction(Kind::String));
  static const Value kBoolean = Value::function(NativeFunction(Kind::Boolean));
  static const Value kParseInt = Value::function(NativeFunction(Kind::ParseInt));
  static const Value kParseFloat = Value::function(NativeFunction(Kind::ParseFloat));
  if (name == "Math") return &kMath;
  if (name == "JSON") return &kJson;
  if (name == "Date") return &kDate;
  if (name == "Number") return &kNumber;
  if (name == "String") return &kString;
  if (name == "Boolean") return &kBoolean;
  if (name == "parseInt") return &kParseInt;
  if (name == "parseFloat") return &kParseFloat;
  return nullptr;
}

// The copying form of the lookup above, for callers that want a value of their own.
std::optional<Value> global(std::string_view name) {
  if (const Value* v = global_constant(name)) return *v;
  return std::nullopt;
}

}  // namespace cnc_gcode::expression::value
