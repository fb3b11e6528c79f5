/*
 * Checks the conversion, comparison, printing and copying rules of values, largely through tables
 * that pair an input with its expected result. Short builders make the operands, and the loops
 * stream the failing input into the message, so a broken row can be told from its neighbours. NaN
 * results are tested apart from the tables, since NaN never compares equal.
 */
#include "cnc-gcode/expression/value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cnc_gcode::expression::value {
namespace {

Value num(double d) { return Value::number(d); }
Value str(std::string s) { return Value::string(std::move(s)); }
Value arr(Array a) { return Value::array(std::move(a)); }
// Stands for function values in general; this kind has no receiver.
Value fn() { return Value::function(NativeFunction(NativeFunction::Kind::Number)); }

// The nested array shows that inner brackets vanish, and that null and undefined leave empty
// places between commas. Negative zero prints without its sign.
TEST(ExpressionValue, PrintsLikeJavaScript) {
  const std::pair<Value, std::string> cases[] = {
      {Value::undefined(), "undefined"},
      {Value::null(), "null"},
      {Value::boolean(true), "true"},
      {num(-0.0), "0"},
      {num(0.1 + 0.2), "0.30000000000000004"},
      {num(1e21), "1e+21"},
      {num(NAN), "NaN"},
      {num(-INFINITY), "-Infinity"},
      {str("x y"), "x y"},
      {arr({num(1), arr({num(2), num(3)}), Value::null(), Value::undefined(), str("x")}),
       "1,2,3,,,x"},
      {arr({}), ""},
      {arr({Value::object({})}), "[object Object]"},
      {Value::object({}), "[object Object]"},
      {fn(), "function () { [native code] }"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.to_js_string(), text) << v;
}

// Covers radix prefixes in both cases, white space beyond ASCII, and exponents that overflow to
// infinity or underflow to zero.
TEST(ExpressionValue, StringToNumber) {
  const std::pair<const char*, double> cases[] = {
      {" 0x1F ", 31},  {"0b101", 5},       {"0o17", 15},     {"0XfF", 255},
      {"", 0},         {" \t\n ", 0},      {"+.5", 0.5},     {"5.", 5},
      {"-Infinity", -INFINITY}, {"Infinity", INFINITY},  {"1e3", 1000},  {"1E-2", 0.01},
      {"\u00A0\u3000 12 \uFEFF", 12},      {"1e400", INFINITY}, {"-1e-400", -0.0},
      {"0.1", 0.1},    {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& [text, expected] : cases) {
    const double got = string_to_number(text);
    EXPECT_EQ(got, expected) << text;
    // 0 == -0.0 holds, so only the sign bit shows that "-1e-400" gave negative zero.
    EXPECT_EQ(std::signbit(got), std::signbit(expected)) << text;
  }
  // Near misses of valid forms: a sign before a radix prefix, a prefix without digits, a digit
  // outside the radix, an unfinished exponent, a doubled sign, and text left over after a number.
  const char* not_numbers[] = {"-0x10", "0x", "0xg", "1e", "12px", ".", "1_000", "infinity",
                               "+-1",   "1 2", "0b2", "Infinityx", "e5", "--1", "0x1 2"};
  for (const char* text : not_numbers) EXPECT_TRUE(std::isnan(string_to_number(text))) << text;
}

// Arrays go through their text, so [[3]] becomes "3" and then 3, while the comma in "1,2" makes
// the longer array NaN.
TEST(ExpressionValue, ToNumberOfEachKind) {
  const std::pair<Value, double> cases[] = {
      {Value::boolean(true), 1},   {Value::null(), 0},         {arr({str("7")}), 7},
      {arr({}), 0},                {arr({num(5)}), 5},         {str(" 42 "), 42},
      {arr({arr({num(3)})}), 3},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(v.to_number(), expected) << v;
  const Value nans[] = {Value::undefined(), arr({num(1), num(2)}), Value::object({}), fn(),
                        str("abc")};
  for (const auto& v : nans) EXPECT_TRUE(std::isnan(v.to_number())) << v;
}

// Several pairs appear in both orders, because loose_equals converts its left and right operands
// in separate branches.
TEST(ExpressionValue, LooseAndStrictEquality) {
  struct Case {
    Value a, b;
    bool loose, strict;
  };
  const Case cases[] = {
      {Value::null(), Value::undefined(), true, false},
      {Value::null(), num(0), false, false},
      {Value::undefined(), Value::undefined(), true, true},
      {str("1"), num(1), true, false},
      {num(1), str("1"), true, false},
      {Value::boolean(true), str("1"), true, false},
      {str("1"), Value::boolean(true), true, false},
      {Value::boolean(false), num(0), true, false},
      {arr({num(1)}), num(1), true, false},
      {num(1), arr({num(1)}), true, false},
      {arr({}), str(""), true, false},
      {arr({num(1)}), arr({num(1)}), false, false},
      {Value::object({}), str("[object Object]"), true, false},
      {num(NAN), num(NAN), false, false},
      {num(0), num(-0.0), true, true},
      {str("ab"), str("ab"), true, true},
      {str(""), num(0), true, false},
      {arr({num(0)}), Value::boolean(false), true, false},
      {num(1), Value::undefined(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.loose_equals(c.b), c.loose) << c.a << " == " << c.b;
    EXPECT_EQ(c.a.strict_equals(c.b), c.strict) << c.a << " === " << c.b;
  }
  // An array is not strictly equal even to its own copy, yet structurally equal.
  const Value a = arr({num(1)});
  // Even the same object on both sides fails, as strict equality refuses compound values before
  // looking at them.
  EXPECT_FALSE(a.strict_equals(a));
  EXPECT_TRUE(structural_equals(a, Value(a)));
}

// "0" and the empty array are true here although both loosely equal the number 0; truthiness does
// not go through number conversion.
TEST(ExpressionValue, Truthiness) {
  const std::pair<Value, bool> cases[] = {
      {Value::undefined(), false}, {Value::null(), false},   {num(0), false},
      {num(-0.0), false},          {num(NAN), false},        {str(""), false},
      {Value::boolean(false), false}, {num(-1), true},       {str("0"), true},
      {arr({}), true},             {Value::object({}), true}, {fn(), true},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(truthy(v), expected) << v;
}

// The same undefined and function values vanish from an object but become null in an array, and
// give nothing at all on their own.
TEST(ExpressionValue, Json) {
  const Value obj = Value::object(
      Object::from_pairs({{"a", Value::undefined()}, {"b", num(1)}, {"c", fn()}}));
  EXPECT_EQ(to_json(obj), R"({"b":1})");
  EXPECT_EQ(to_json(arr({Value::undefined(), num(NAN), str("é"), fn()})), R"([null,null,"é",null])");
  EXPECT_EQ(to_json(Value::undefined()), std::nullopt);
  EXPECT_EQ(to_json(fn()), std::nullopt);
  // Mixes the characters that have short escapes with 0x1f and 0x0b, which need the four-digit
  // form.
  EXPECT_EQ(to_json(str("\t\x1f\"\\\b\f\n\r\x0b")), R"("\t\u001f\"\\\b\f\n\r\u000b")");
  EXPECT_EQ(to_json(Value::object(Object::from_pairs({{"x", Value::null()}, {"y", arr({})}}))),
            R"({"x":null,"y":[]})");
  EXPECT_EQ(to_json(num(-INFINITY)), "null");
  EXPECT_EQ(to_json(num(2.5)), "2.5");
}

// Replacing "y" must leave it in second place, while the new name "w" goes to the end.
TEST(ExpressionValue, ObjectSetKeepsFirstPlace) {
  Object o = Object::from_pairs({{"x", num(1)}, {"y", num(2)}, {"z", num(3)}});
  o.set("y", str("new"));
  o.set_str("w", num(4));
  ASSERT_EQ(o.size(), 4u);
  const char* names[] = {"x", "y", "z", "w"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(o.entries()[i].name, names[i]);
  EXPECT_EQ(*o.find("y"), str("new"));
  EXPECT_EQ(*o.find("x"), num(1));
  EXPECT_EQ(o.find("q"), nullptr);
}

TEST(ExpressionValue, DigitsAndUint32) {
  EXPECT_EQ(digits_value("ff", 16), 255);
  // Both cases of a letter have the same value: z is 35, so the result is 35 * 36 + 35 = 1295.
  EXPECT_EQ(digits_value("zZ", 36), 35 * 36 + 35);
  EXPECT_EQ(digits_value("102", 2), std::nullopt);
  EXPECT_EQ(digits_value("", 10), std::nullopt);
  EXPECT_EQ(digits_value("a", 10), std::nullopt);
  // Negative input wraps upwards after truncation: -1.9 becomes -1 and then 4294967295. 1e300 is a
  // multiple of 2^32 as a double, so nothing remains of it.
  const std::pair<double, std::uint32_t> cases[] = {
      {NAN, 0}, {INFINITY, 0}, {-1, 4294967295u}, {4294967296.0 + 5, 5}, {-1.9, 4294967295u},
      {3.9, 3}, {-4294967297.0, 4294967295u}, {1e300, 0},
  };
  for (const auto& [d, expected] : cases) EXPECT_EQ(to_uint32(d), expected) << d;
}

// Changing an object nested in the copy must not reach the original.
TEST(ExpressionValue, CopiesAreIndependent) {
  Value a = arr({Value::object(Object::from_pairs({{"k", num(1)}}))});
  Value b = a;
  b.as_array()[0].as_object().set("k", num(2));
  EXPECT_EQ(a.as_array()[0].as_object().find("k")->as_number(), 1);
  const Value m = Value::function(NativeFunction::method(MethodKind::join, a));
  Value m2 = m;
  EXPECT_TRUE(structural_equals(m, m2));
  // Equal contents at different addresses prove that the receiver was cloned, not shared.
  EXPECT_NE(m.as_function().receiver(), m2.as_function().receiver());
}

}  // namespace
}  // namespace cnc_gcode::expression::value
