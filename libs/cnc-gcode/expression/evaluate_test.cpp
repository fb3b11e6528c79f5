/*
 * Checks the evaluator through tables that pair an expression with the printed form of its
 * expected result. Each row is parsed, evaluated against a scope and turned into text that names
 * the kind as well as the value, so that a number 3 and a string "3" cannot pass for each other. A
 * few tests call evaluate, compare and bitwise directly, where a table cannot express the steps.
 * The tests share no state: each builds the scope it needs or uses an empty one.
 */
#include "cnc-gcode/expression/evaluate.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "cnc-gcode/expression/parser.hpp"

namespace cnc_gcode::expression::value {
namespace {

// "<fail>", or the kind and the value: numbers as printed, anything else as JSON
// where it has a JSON form.
std::string show(const std::optional<Value>& v) {
  // An empty optional is a failed evaluation and must stay distinct from undefined, which is a
  // proper result, for example of a missing property.
  if (!v) return "<fail>";
  switch (v->kind()) {
    case Value::Kind::Undefined: return "undefined";
    case Value::Kind::Number: return "number " + v->to_js_string();
    case Value::Kind::Function: return "function";
    default: break;
  }
  // The index is the numeric value of the kind, so this table depends on the order in which
  // Value::Kind declares its members. The blanks stand at the kinds already returned above; a kind
  // inserted in the middle would shift the names.
  static const char* kNames[] = {"", "null", "bool", "", "string", "array", "object"};
  std::string out = kNames[static_cast<int>(v->kind())];
  // Null prints as its name alone. For the others the JSON form is taken without a check, so a
  // value reaching this point must have one.
  if (!v->is_null()) out += " " + *to_json(*v);
  return out;
}

std::string eval_text(std::string_view text, const Object& scope = {}) {
  auto e = parser::parse(text);
  // Kept apart from "<fail>" so that a row shows which stage refused the text. No table expects
  // this result: forms such as 2 ** 3 or x = 1 must parse and then fail in evaluation.
  if (!e) return "<no parse>";
  return show(evaluate(*e, scope));
}

// One row: the source text and the exact output of show for it. Strings appear in their JSON form,
// with quotes, hence the escaped quotes in the tables.
struct Case {
  const char* expr;
  const char* result;
};

void check(std::initializer_list<Case> cases, const Object& scope = {}) {
  // The expression is added to the message because all rows share this source line. EXPECT lets
  // the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(eval_text(c.expr, scope), c.result) << c.expr;
}

// The rows follow the conversions: + joins as soon as one side is text or compound, while the
// other arithmetic operators turn text into numbers, so 1 + '2' is "12" but '3' * '4' is 12. The
// bitwise rows cover both edges of 32 bits: 4294967295 | 0 reads back as -1, and 4294967296 wraps
// to 0 before the | 1. The row undefined + 1 fails because undefined is looked up as a name and
// not found.
TEST(ExpressionEvaluate, Operators) {
  check({
      {"1 + '2'", "string \"12\""},
      {"'3' * '4'", "number 12"},
      {"true + 1", "number 2"},
      {"null + 1", "number 1"},
      {"undefined + 1", "<fail>"},
      {"[] + 1", "string \"1\""},
      {"({}) + ''", "string \"[object Object]\""},
      {"[1, [2, 3]] + [4]", "string \"1,2,34\""},
      {"0.1 + 0.2", "number 0.30000000000000004"},
      {"1 / 0", "number Infinity"},
      {"-1 / 0", "number -Infinity"},
      {"0 / 0", "number NaN"},
      {"-7 % 3", "number -1"},
      {"7 % -3", "number 1"},
      {"5 % 0", "number NaN"},
      {"5.5 % 2", "number 1.5"},
      {"'6' - 1", "number 5"},
      {"-'x'", "number NaN"},
      {"+''", "number 0"},
      {"!''", "bool true"},
      {"!!'0'", "bool true"},
      {"~5", "number -6"},
      {"~'abc'", "number -1"},
      {"~4294967295", "number 0"},
      {"5 & 3", "number 1"},
      {"5 | 2.9", "number 7"},
      {"-1 ^ 0", "number -1"},
      {"4294967295 | 0", "number -1"},
      {"4294967296 | 1", "number 1"},
      {"(4294967296 + 5) & 7", "number 5"},
      // The operators that parse but fail.
      {"-1 >>> 0", "<fail>"},
      {"1 >> 1", "<fail>"},
      {"2 ** 3", "<fail>"},
      {"1 << 2", "<fail>"},
      {"typeof 1", "<fail>"},
      {"void 0", "<fail>"},
      {"delete x", "<fail>"},
      {"'a' in ({a: 1})", "<fail>"},
      {"1 instanceof Number", "<fail>"},
      {"x = 1", "<fail>"},
      {"(1, 2)", "<fail>"},
      {"(x => x)(1)", "<fail>"},
      {"new Date()", "<fail>"},
      {"function () {}", "<fail>"},
  });
}

// Two texts are compared as text and a mixed pair as numbers, so '10' < '9' holds while '10' < 9
// does not. Both 'abc' < 1 and 'abc' >= 1 are false because the text converts to NaN. The row NaN
// <= NaN shows something else: NaN is an unknown name here, so it fails before any comparison. The
// last rows set the conditional, which skips the branch not taken, against && and ||, which
// evaluate both sides.
TEST(ExpressionEvaluate, ComparisonsAndLogic) {
  check({
      {"'a' < 'b'", "bool true"},
      {"'B' < 'a'", "bool true"},
      {"'10' < '9'", "bool true"},
      {"'10' < 9", "bool false"},
      {"'abc' < 1", "bool false"},
      {"'abc' >= 1", "bool false"},
      {"'ab' < 'abc'", "bool true"},
      {"'\uFF61' < '\U0001F600'", "bool false"},  // a surrogate sorts below U+FF61
      {"'\u00E9' > 'z'", "bool true"},
      {"[2] > 1", "bool true"},
      {"null >= 0", "bool true"},
      {"2 <= 2", "bool true"},
      {"NaN <= NaN", "<fail>"},
      {"1 == '1'", "bool true"},
      {"1 === '1'", "bool false"},
      {"1 !== '1'", "bool true"},
      {"null != 0", "bool true"},
      {"[1] == [1]", "bool false"},
      {"0 || 'x'", "string \"x\""},
      {"1 && 0", "number 0"},
      {"'' && 1", "string \"\""},
      {"null || undefined", "<fail>"},
      // No short-circuit: a failing right side fails even when the left decides.
      {"false && nosuchname", "<fail>"},
      {"true || nosuchname", "<fail>"},
      {"1 ? 2 : nosuchname", "number 2"},
      {"0 ? nosuchname : 3", "number 3"},
  });
}

TEST(ExpressionEvaluate, MembersAndNames) {
  // Math is defined here as a plain number to show that the scope wins over the built-in of that
  // name, and "this" is an ordinary entry, found by the keyword.
  const Object scope = Object::from_pairs({
      {"pos", Value::object(Object::from_pairs({{"x", Value::number(1)}, {"y", Value::number(2)}}))},
      {"list", Value::array({Value::number(10), Value::string("b")})},
      {"Math", Value::number(7)},
      {"this", Value::string("me")},
      {"t", Value::string("abc")},
  });
  // The rows separate a missing property, which gives undefined, from a step that cannot be taken:
  // pos.z is undefined, and pos.z.w fails. A key has to be a canonical index to reach an element:
  // 1.0 becomes "1" and does, '01' does not. Sum check: list[0] + list.length is 10 + 2.
  check(
      {
          {"pos.x + pos.y", "number 3"},
          {"pos['y']", "number 2"},
          {"pos.z", "undefined"},
          {"pos.z.w", "<fail>"},
          {"pos.length", "undefined"},
          {"list[0] + list.length", "number 12"},
          {"list[1]", "string \"b\""},
          {"list['01']", "undefined"},
          {"list[2]", "undefined"},
          {"list[1.0]", "string \"b\""},
          {"list.toString", "undefined"},
          {"list.join('-')", "string \"10-b\""},
          {"Math", "number 7"},  // a scope variable hides the global
          {"this", "string \"me\""},
          {"({t, 'u': 1, 2: t})", "object {\"t\":\"abc\",\"u\":1,\"2\":\"abc\"}"},
          {"({nosuch})", "<fail>"},
          {"this.length", "number 2"},
          {"t.toUpperCase()", "string \"ABC\""},
          {"nosuchname", "<fail>"},
          {"undefined", "<fail>"},
          {"NaN", "<fail>"},
          {"Infinity", "<fail>"},
          {"null.x", "<fail>"},
          {"(1).x", "undefined"},
          {"true.toString()", "string \"true\""},
          {"pos.x.toFixed(2)", "string \"1.00\""},
          {"parseInt.x", "undefined"},
          {"pos()", "<fail>"},
          {"(1)()", "<fail>"},
      },
      scope);
  // With an empty scope the same two names behave the other way: the keyword has nothing to find,
  // and Math is the built-in again.
  EXPECT_EQ(eval_text("this"), "<fail>");
  EXPECT_EQ(eval_text("Math.PI"), "number 3.141592653589793");
}

// Length and index count whole characters, so an emoji has length 1 and stands at a single index,
// unlike in JavaScript. Repeated keys keep the first position with the last value. The name
// undefined2 is simply not defined, so a template or call that contains it fails as a whole.
TEST(ExpressionEvaluate, StringsArraysObjectsAndTemplates) {
  check({
      {"'abc'.length", "number 3"},
      {"'é€'.length", "number 2"},
      {"'😀'.length", "number 1"},
      {"'abc'[1]", "string \"b\""},
      {"'a😀c'[1]", "string \"😀\""},
      {"'abc'[5]", "undefined"},
      {"'abc'['01']", "undefined"},
      {"'abc'.foo", "undefined"},
      {"[1, 2, 3][2]", "number 3"},
      {"[1, 2].length", "number 2"},
      {"[1, 2].toString", "undefined"},
      {"Math.PI.toFixed(2)", "string \"3.14\""},
      {"({a: 1, a: 2}).a", "number 2"},
      {"({a: 1, b: 2, a: 3})", "object {\"a\":3,\"b\":2}"},
      {"`X${1 + 1}Y`", "string \"X2Y\""},
      {"`${[1, 2]}`", "string \"1,2\""},
      {"`a${null}b${undefined2}`", "<fail>"},
      {"`${'x'}${2}${true}`", "string \"x2true\""},
      {"[1, 'a', [null]]", "array [1,\"a\",[null]]"},
  });
}

// parseInt and parseFloat read the longest valid start of the text, while Number converts all of
// it: '1.5e3.2' gives 1500 because reading stops at the second point, and '0x1A' with radix 10
// gives 0 because it stops at the x. Empty text is NaN for the two parsers but 0 for Number.
// parseInt(1e21) first prints its argument as "1e+21" and then reads only the 1.
TEST(ExpressionBuiltins, Conversions) {
  check({
      {"parseInt('  42px')", "number 42"},
      {"parseInt('-0x1A')", "number -26"},
      {"parseInt('0x1A', 10)", "number 0"},
      {"parseInt('0x1A', 16)", "number 26"},
      {"parseInt('1A', 16)", "number 26"},
      {"parseInt('z', 36)", "number 35"},
      {"parseInt('12', 1)", "number NaN"},
      {"parseInt('12', 37)", "number NaN"},
      {"parseInt('')", "number NaN"},
      {"parseInt('x')", "number NaN"},
      {"parseInt(1e21)", "number 1"},
      {"parseInt('0x')", "number NaN"},
      {"parseInt('101', 2)", "number 5"},
      {"parseInt('9', 8)", "number NaN"},
      {"parseInt(' +7 ')", "number 7"},
      {"parseInt('12', 4294967306)", "number 12"},  // ToUint32 gives 10
      {"parseFloat(' 3.14abc')", "number 3.14"},
      {"parseFloat('.5')", "number 0.5"},
      {"parseFloat('1e')", "number 1"},
      {"parseFloat('-Infinityx')", "number -Infinity"},
      {"parseFloat('e5')", "number NaN"},
      {"parseFloat('')", "number NaN"},
      {"parseFloat('1.5e3.2')", "number 1500"},
      {"parseFloat('\uFEFF 2')", "number 2"},
      {"Number()", "number 0"},
      {"Number('')", "number 0"},
      {"Number(' 12 ')", "number 12"},
      {"Number('0b11')", "number 3"},
      {"Number(undefined2)", "<fail>"},
      {"Number([5])", "number 5"},
      {"String()", "string \"\""},
      {"String([1, [2]])", "string \"1,2\""},
      {"String(null)", "string \"null\""},
      {"Boolean()", "bool false"},
      {"Boolean('0')", "bool true"},
      {"Boolean([])", "bool true"},
      {"Boolean(0)", "bool false"},
  });
}

TEST(ExpressionBuiltins, MathJsonAndMethods) {
  // This function is not among the global names, so the scope has to supply it before the rows
  // below can call it.
  const Object scope = Object::from_pairs({
      {"mapWCSToPValue",
       Value::function(NativeFunction(NativeFunction::Kind::MapWcsToPValue))},
  });
  // Some results need working out. Math.round(0.49999999999999994) is 1 because adding 0.5 already
  // rounds to 1 before the floor. (1).toFixed(100) has 102 characters: the digit, the point and
  // 100 decimals. 1.005 is stored slightly below that value, so two decimals give 1.00.
  // JSON.stringify leaves out members that are functions, which is why Math shows only its
  // constants. trim keeps U+FEFF, although parseFloat skips it. The Date.now rows read the clock
  // of the machine.
  check(
      {
          {"Math.max()", "number -Infinity"},
          {"Math.max(1, '3', 2)", "number 3"},
          {"Math.max(1, 'x')", "number NaN"},
          {"Math.min()", "number Infinity"},
          {"Math.min(4, -2, 8)", "number -2"},
          {"Math.hypot(3, 4)", "number 5"},
          {"Math.hypot()", "number 0"},
          {"Math.round(-0.5)", "number 0"},
          {"Math.round(2.5)", "number 3"},
          {"Math.round(-2.5)", "number -2"},
          {"Math.round(0.49999999999999994)", "number 1"},  // floor(x + 0.5), unlike JavaScript
          {"Math.sign(-3)", "number -1"},
          {"Math.sign(0)", "number 0"},
          {"Math.sign('x')", "number NaN"},
          {"Math.abs()", "number NaN"},
          {"Math.abs(-2)", "number 2"},
          {"Math.atan2(1, 1)", "number 0.7853981633974483"},
          {"Math.sqrt(2)", "number 1.4142135623730951"},
          {"Math.pow(2, 10)", "number 1024"},
          {"Math.floor(-1.5) + Math.ceil(1.2) + Math.trunc(-1.7)", "number -1"},
          {"Math.log10(1000)", "number 3"},
          {"Math.log2(8)", "number 3"},
          {"Math.E", "number 2.718281828459045"},
          {"Math.SQRT1_2", "number 0.7071067811865476"},
          {"JSON.stringify({a: [1, 'b', null], c: undefined2})", "<fail>"},
          {"JSON.stringify({a: [1, 'b', null], c: Math.abs})", "string \"{\\\"a\\\":[1,\\\"b\\\",null]}\""},
          {"JSON.stringify(Math.abs)", "undefined"},
          {"JSON.stringify('x')", "string \"\\\"x\\\"\""},
          {"JSON.stringify()", "undefined"},
          {"JSON.stringify(Math)",
           "string \"{\\\"E\\\":2.718281828459045,\\\"LN10\\\":2.302585092994046,"
           "\\\"LN2\\\":0.6931471805599453,\\\"LOG10E\\\":0.4342944819032518,"
           "\\\"LOG2E\\\":1.4426950408889634,\\\"PI\\\":3.141592653589793,"
           "\\\"SQRT1_2\\\":0.7071067811865476,\\\"SQRT2\\\":1.4142135623730951}\""},
          {"mapWCSToPValue('G55')", "number 2"},
          {"mapWCSToPValue('G59')", "number 6"},
          {"mapWCSToPValue('G53')", "number 0"},
          {"mapWCSToPValue('G5')", "number 0"},
          {"mapWCSToPValue('g54')", "number 0"},
          {"(1.005).toFixed(2)", "string \"1.00\""},
          {"(2.5).toFixed()", "string \"3\""},
          {"(1.23).toFixed(2.9)", "string \"1.23\""},
          {"(1).toFixed(100).length", "number 102"},
          {"(1).toFixed(101)", "<fail>"},
          {"(1).toFixed(-1)", "<fail>"},
          {"(12).toString(10)", "string \"12\""},
          {"(12).toString()", "string \"12\""},
          {"(12).toString(2)", "<fail>"},
          {"'a-b'.toUpperCase()", "string \"A-B\""},
          {"'straße'.toUpperCase()", "string \"STRASSE\""},
          {"'ÀÉ'.toLowerCase()", "string \"àé\""},
          {"'ΟΔΟΣ'.toLowerCase()", "string \"οδος\""},
          {"' x '.trim()", "string \"x\""},
          {"'\u3000x\u00A0'.trim()", "string \"x\""},
          {"'\uFEFFx'.trim().length", "number 2"},
          {"[1, null, 3].join()", "string \"1,,3\""},
          {"[1, 2].join(null)", "string \"1null2\""},
          {"[].join('-')", "string \"\""},
          {"[[1, 2], 3].join(';')", "string \"1,2;3\""},
          {"Date.now() > 1600000000000", "bool true"},
          {"Date.now() % 1", "number 0"},
      },
      scope);
}

TEST(ExpressionBuiltins, StoredMethodKeepsItsReceiver) {
  Object scope = Object::from_pairs({{"t", Value::string("abc")}});
  auto method = parser::parse("t.toUpperCase");
  // The next lines dereference the parse result, so the test has to stop here if there is none.
  ASSERT_TRUE(method);
  // Evaluating the member without calling it gives a function that already contains a copy of
  // "abc".
  scope.set("s", *evaluate(*method, scope));
  // Changed after the method was taken: a method that looked its receiver up again at the call
  // would give "CHANGED".
  scope.set("t", Value::string("changed"));
  EXPECT_EQ(eval_text("s()", scope), "string \"ABC\"");
  // A function without a receiver can be stored and called under another name in the same way.
  scope.set("m", *evaluate(*parser::parse("Math.abs"), scope));
  EXPECT_EQ(eval_text("m(-4)", scope), "number 4");
}

TEST(ExpressionEvaluate, BitwiseAndCompareDirectly) {
  // The text operand is converted first, then 110 and 011 in binary give 101, which is 5.
  EXPECT_EQ(bitwise(Value::number(6), Value::string("3"), BitwiseOp::Xor).as_number(), 5);
  EXPECT_EQ(compare(Value::string("a"), Value::string("a")), Ordering::equal);
  EXPECT_EQ(compare(Value::number(-0.0), Value::number(0)), Ordering::equal);
  // Undefined converts to NaN, and that has no order against any number.
  EXPECT_EQ(compare(Value::undefined(), Value::number(0)), Ordering::unordered);
  // The array becomes the text "1,2", so two texts are compared and the third character decides.
  // As numbers both would be NaN and the result unordered.
  EXPECT_EQ(compare(Value::array({Value::number(1), Value::number(2)}), Value::string("1,3")),
            Ordering::less);
}

}  // namespace
}  // namespace cnc_gcode::expression::value
