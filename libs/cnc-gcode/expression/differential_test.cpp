// Differential check against node: generated expressions from the part of the
// language where it agrees with JavaScript must print the same value in both,
// or fail in both.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "cnc-gcode/expression/evaluate.hpp"
#include "cnc-gcode/expression/parser.hpp"

namespace cnc_gcode::expression {
namespace {

// Builds typed random expressions. In a "strict" position every operand is
// evaluated by both languages, so an operand that fails may be placed there;
// below &&, || and ?: JavaScript would skip it, so only sound operands appear.
class Generator {
 public:
  // The engine is seeded once and each draw advances it, so the same seed gives the same
  // expressions on one build. The order in which the operands of + call the generator is
  // unspecified in C++, so another compiler may build a different list from the same seed.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Depth does not end the last case: at depth 0 or below it is still drawn one time in four and
  // calls any twice. That is half a new call on average, so the recursion dies out by chance. The
  // other three kinds fall to leaves at once.
  std::string any(int depth, bool strict) {
    switch (pick(4)) {
      case 0: return number(depth, strict);
      case 1: return text(depth, strict);
      case 2: return boolean(depth, strict);
      default: return "(" + any(depth - 1, false) + (pick(2) ? " && " : " || ") + any(depth - 1, false) + ")";
    }
  }

  std::string number(int depth, bool strict) {
    if (depth <= 0) return number_leaf();
    switch (pick(16)) {
      case 0: case 1: return number_leaf();
      case 2: return "(" + number(depth - 1, strict) + " " + one_of({"+", "-", "*", "/", "%"}) + " " +
                     number(depth - 1, strict) + ")";
      case 3: return "(" + number(depth - 1, strict) + " " + one_of({"&", "|", "^"}) + " " +
                     number(depth - 1, strict) + ")";
      // The parentheses keep a sign apart from a signed operand: "-" in front of the leaf -3 would
      // otherwise spell --3, which is a syntax error in JavaScript.
      case 4: return one_of({"-", "+", "~"}) + "(" + any(depth - 1, strict) + ")";
      case 5: return "Math." + one_of({"abs", "floor", "ceil", "trunc", "sqrt", "sign"}) + "(" +
                     number(depth - 1, strict) + ")";
      case 6: return "Math." + one_of({"max", "min"}) + "(" + number(depth - 1, strict) + ", " +
                     any(depth - 1, strict) + ")";
      case 7: return "parseInt(" + text(depth - 1, strict) + (pick(2) ? "" : ", " + one_of({"2", "8", "10", "16", "36", "0"})) + ")";
      case 8: return "parseFloat(" + text(depth - 1, strict) + ")";
      case 9: return "Number(" + any(depth - 1, strict) + ")";
      // The test keeps the strictness of the whole expression because it is evaluated whichever
      // way it turns out. The two branches drop to sound operands.
      case 10: return "(" + boolean(depth - 1, strict) + " ? " + number(depth - 1, false) + " : " +
                      number(depth - 1, false) + ")";
      case 11: return text(depth - 1, strict) + ".length";
      case 12: return "(" + text(depth - 1, strict) + " " + one_of({"*", "-", "/"}) + " " + any(depth - 1, strict) + ")";
      // The arguments are fixed because rounding here is floor(x + 0.5). It agrees with JavaScript
      // on these values but not everywhere: 0.49999999999999994 gives 1 here and 0 there.
      case 13: return "Math.round(" + one_of({"2.5", "-2.5", "0.5", "-1.5", "3.2", "-3.7", "7", "x", "y"}) + ")";
      case 14: return "[" + number(depth - 1, strict) + ", " + text(depth - 1, strict) + "].length";
      // pick(3) is drawn only in strict positions, where one draw in three of this case yields an
      // expression that fails.
      default: return strict && pick(3) == 0 ? failing() : number_leaf();
    }
  }

  std::string text(int depth, bool strict) {
    if (depth <= 0) return text_leaf();
    switch (pick(14)) {
      case 0: case 1: return text_leaf();
      case 2: return "(" + text(depth - 1, strict) + " + " + any(depth - 1, strict) + ")";
      case 3: return "(" + number(depth - 1, strict) + " + " + text(depth - 1, strict) + ")";
      case 4: return "`<${" + any(depth - 1, strict) + "}|${" + any(depth - 1, strict) + "}>`";
      case 5: return "(" + number(depth - 1, strict) + ").toFixed(" + one_of({"0", "1", "2", "3", "5", "10", "20"}) + ")";
      case 6: return "String(" + any(depth - 1, strict) + ")";
      // No object here has an integer-like key. JavaScript lists such keys first, while this
      // evaluator keeps the order in which keys were first written, so the printed texts would
      // differ.
      case 7: return "JSON.stringify(" + one_of({"arr", "o", "s", "[1, 'a', null, true]", "({k: [x, {q: s}]})", "'a\\tb\"c'"}) + ")";
      case 8: return text(depth - 1, strict) + "." + one_of({"toUpperCase()", "toLowerCase()", "trim()"});
      case 9: return "[" + any(depth - 1, strict) + ", " + any(depth - 1, strict) + "].join(" + one_of({"", "'-'", "''", "null", "', '"}) + ")";
      // May be undefined, on which a method call then fails: strict positions only.
      case 10: return strict ? text(depth - 1, strict) + "[" + one_of({"0", "1", "2", "5", "'1'", "'01'"}) + "]"
                             : text_leaf();
      case 11: return "(" + boolean(depth - 1, strict) + " ? " + text(depth - 1, false) + " : " + text(depth - 1, false) + ")";
      case 12: return "(" + any(depth - 1, strict) + ").toString()";
      default: return strict && pick(3) == 0 ? failing() : text_leaf();
    }
  }

  std::string boolean(int depth, bool strict) {
    if (depth <= 0) return one_of({"true", "false", "(x > 1)", "!s"});
    switch (pick(8)) {
      case 0: return "(" + number(depth - 1, strict) + " " + comparison() + " " + number(depth - 1, strict) + ")";
      case 1: return "(" + text(depth - 1, strict) + " " + comparison() + " " + text(depth - 1, strict) + ")";
      case 2: return "(" + text(depth - 1, strict) + " " + comparison() + " " + number(depth - 1, strict) + ")";
      case 3: return "!(" + any(depth - 1, strict) + ")";
      case 4: return "Boolean(" + any(depth - 1, strict) + ")";
      case 5: return "(" + boolean(depth - 1, false) + (pick(2) ? " && " : " || ") + boolean(depth - 1, false) + ")";
      // Small constants of mixed types are paired so that loose and strict equality meet the
      // conversion cases, such as [1] == '1' or null == 0, which random operands seldom reach.
      case 6: return "(" + one_of({"null", "true", "false", "0", "''", "'1'", "[]", "[1]"}) + " " +
                     one_of({"==", "!=", "===", "!=="}) + " " + one_of({"null", "0", "1", "''", "'1'", "true", "false"}) + ")";
      default: return one_of({"true", "false"});
    }
  }

 private:
  // The leaves include values that print or convert in special ways: 1e21 is printed with an
  // exponent, (2 / z) is Infinity because z is 0, and -0 prints as 0 but turns 1 / -0 into
  // -Infinity.
  std::string number_leaf() {
    return one_of({"0", "1", "2", "7", "-3", "0.1", "0.2", "2.5", "1e3", "0x1F", "0b101", "0o17", ".5",
                   "1e21", "123456789.125", "1.005", "x", "y", "z", "arr.length", "o.a", "arr[1]",
                   "(0.1 + 0.2)", "(1 / 3)", "(2 / z)", "Math.PI", "4294967296", "-0"});
  }
  // Every character here fits in one UTF-16 unit. Length and indexing count whole characters in
  // this evaluator but units in JavaScript, so an emoji would have length 1 here and 2 in node.
  std::string text_leaf() {
    return one_of({"'abc'", "''", "' 12 '", "'1e3'", "'0x1F'", "'ß'", "'é€'", "'10'", "'9'", "'B'",
                   "'a'", "s", "t", "o.b", "'  42px'", "'-0x1A'", "' 3.14abc'", "'Infinity'",
                   "'.5'", "'\\u00e9\\x41'", "\"q'q\""});
  }
  // Each option fails in both languages: an unknown name, a member of null, a call of a number,
  // too many digits for toFixed, and a member of undefined.
  std::string failing() {
    return one_of({"nosuchname", "null.x", "x()", "(1).toFixed(101)", "s.nope.deeper"});
  }
  std::string comparison() { return one_of({"<", ">", "<=", ">=", "==", "!=", "===", "!=="}); }

  // The distribution includes both ends, so n must be at least 1; at 0 the upper bound would wrap
  // around to the largest size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string one_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(options.size()));
  }

  std::mt19937 rng_;
};

// Each expression is compiled on its own inside the try, so a syntax error costs one {ok: false}
// entry and not the whole run. Names and values are matched by position. The results keep the
// order of the input, which the test relies on when it compares by index.
constexpr const char* kScript = R"JS(
const fs = require('fs');
const exprs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const names = ['x', 'y', 'z', 's', 't', 'arr', 'o'];
const values = [2, -3.5, 0, 'abc', ' Hi ', [1, 2, 3], {a: 1, b: 'x'}];
const out = [];
for (const e of exprs) {
  try {
    const v = new Function(...names, '"use strict"; return (' + e + ');')(...values);
    out.push({ok: true, text: String(v)});
  } catch (err) {
    out.push({ok: false});
  }
}
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)JS";

// These bindings must stay equal to names and values in kScript, or the two sides evaluate the
// same text over different data.
Object scope() {
  return Object::from_pairs({
      {"x", Value::number(2)},
      {"y", Value::number(-3.5)},
      {"z", Value::number(0)},
      {"s", Value::string("abc")},
      {"t", Value::string(" Hi ")},
      {"arr", Value::array({Value::number(1), Value::number(2), Value::number(3)})},
      {"o", Value::object(Object::from_pairs({{"a", Value::number(1)}, {"b", Value::string("x")}}))},
  });
}

std::string json_string(const std::string& s) { return *value::to_json(Value::string(s)); }

// Reads back the array written by the script: each entry {"ok":…,"text":…}.
std::vector<std::optional<std::string>> read_results(const std::string& json) {
  std::vector<std::optional<std::string>> out;
  std::size_t i = 0;
  // The pattern cannot match inside a result text, because JSON.stringify writes a quote there as
  // \" and the unescaped form is then broken up.
  while ((i = json.find("{\"ok\":", i)) != std::string::npos) {
    i += 6;
    if (json.compare(i, 5, "false") == 0) {
      // A failed entry still takes its place in the list, so that index i keeps meaning expression
      // i.
      out.emplace_back(std::nullopt);
      continue;
    }
    // Seven is the length of the "text": key, which leaves i on the opening quote; the increment
    // below steps inside the string.
    i = json.find("\"text\":", i) + 7;
    // A JSON string: decode the escapes that JSON.stringify writes.
    std::string text;
    ++i;
    while (json[i] != '"') {
      if (json[i] == '\\') {
        const char e = json[++i];
        switch (e) {
          case 'n': text += '\n'; break;
          case 't': text += '\t'; break;
          case 'r': text += '\r'; break;
          case 'b': text += '\b'; break;
          case 'f': text += '\f'; break;
          case 'u': {
            // i stands on the u, so the four hex digits start one further on. Adding 4 leaves it
            // on the last digit, and the shared increment after the switch moves past it. A code
            // below 0x80 becomes one UTF-8 byte; 0xE9 would become C3 A9.
            const unsigned code = std::stoul(json.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (code < 0x80) text += static_cast<char>(code);
            else if (code < 0x800) {
              text += static_cast<char>(0xC0 | (code >> 6));
              text += static_cast<char>(0x80 | (code & 0x3F));
            } else {
              text += static_cast<char>(0xE0 | (code >> 12));
              text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
              text += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
          }
          // A quote or a backslash stands for itself after the escape.
          default: text += e;
        }
        ++i;
      } else {
        // Text beyond ASCII arrives as raw UTF-8 and is copied byte by byte. No byte of a longer
        // sequence equals a quote or a backslash, so the checks above cannot split a character.
        text += json[i++];
      }
    }
    out.emplace_back(std::move(text));
  }
  return out;
}

TEST(ExpressionDifferential, AgreesWithNode) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  // The random suffix keeps runs at the same time from sharing their files.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("expr-diff-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "eval.js", input = dir / "exprs.json", output = dir / "out.json";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before node starts.
  std::ofstream(script) << kScript;

  Generator gen(20240601);
  std::vector<std::string> exprs;
  // Depths cycle through 1 to 4, giving 1000 expressions of each.
  for (int i = 0; i < 4000; ++i) exprs.push_back(gen.any(1 + i % 4, true));
  {
    // The enclosing block closes this stream, and so flushes it, before node reads the file.
    std::ofstream in(input);
    in << "[";
    for (std::size_t i = 0; i < exprs.size(); ++i) in << (i ? "," : "") << json_string(exprs[i]);
    in << "]";
  }
  const std::string command =
      "node " + script.string() + " " + input.string() + " " + output.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::stringstream buffer;
  buffer << std::ifstream(output).rdbuf();
  const auto expected = read_results(buffer.str());
  ASSERT_EQ(expected.size(), exprs.size());

  const Object vars = scope();
  int failures = 0, both_failed = 0;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    // Stays empty when parsing or evaluation fails, as both kinds of error end in the same catch
    // in the script.
    std::optional<std::string> got;
    if (auto e = parser::parse(exprs[i])) {
      if (auto v = value::evaluate(*e, vars)) got = v->to_js_string();
    }
    if (!got && !expected[i]) ++both_failed;
    // Two empty results compare equal. The counter rises only on a mismatch and goes on past 20,
    // so the log stays short while the total remains exact.
    if (got != expected[i] && ++failures <= 20) {
      ADD_FAILURE() << exprs[i] << "\n  ours: " << got.value_or("<fail>")
                    << "\n  node: " << expected[i].value_or("<fail>");
    }
  }
  EXPECT_EQ(failures, 0);
  // The corpus exercises both sides: most expressions have values, some fail.
  EXPECT_GT(both_failed, 50);
  EXPECT_LT(both_failed, 2000);
  // A failed ASSERT above returns before this line and leaves the directory with its inputs in
  // place.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cnc_gcode::expression
