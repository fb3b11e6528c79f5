/*
 * Checks the tokenizer and parser by comparing what they return with tables of expected results.
 * For most rows parsed() runs parse() and hands the tree to show(), which walks it recursively and
 * prints a prefix form, so a whole tree is checked with one string comparison. A refused text
 * prints as "<fail>", which lets accepted and refused inputs use the same helper. String contents
 * and raw tokens are read directly instead, because the printed form would not show them plainly.
 * The last test feeds very long or deep texts to make sure that parsing them returns at all.
 */
#include "cnc-gcode/expression/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cnc_gcode::expression::parser {
namespace {

// A compact picture of a tree: (op left right), literals as their JSON text.
std::string show(const Expr& e);

// Each element brings its own leading space, so an empty list adds nothing: `f()` prints as "(call
// f)" and `[]` as "[array]".
std::string show_list(const std::vector<Expr>& list) {
  std::string out;
  for (const auto& e : list) out += " " + show(e);
  return out;
}

// The branch is chosen at compile time from the node's type. The final else takes whatever has no
// branch of its own, so a node type added to Expr::Node would print as "unsupported" until it gets
// one here.
std::string show(const Expr& e) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal>) {
          // A value without JSON text prints as "?". String literals keep their JSON quotes, which
          // tells 'x' apart from the bare name x.
          auto json = value::to_json(n.value);
          return json ? *json : "?";
        } else if constexpr (std::is_same_v<T, Identifier>) {
          return n.name;
        } else if constexpr (std::is_same_v<T, This>) {
          return "this";
        } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
          return "[array" + show_list(n.elements) + "]";
        } else if constexpr (std::is_same_v<T, ObjectLiteral>) {
          // Keys print without quotes, so `'c': 3` and `c: 3` look the same. The loop indexes both
          // vectors together and relies on there being one value per key.
          std::string out = "{object";
          for (std::size_t i = 0; i < n.keys.size(); ++i)
            out += " " + n.keys[i] + ":" + show(n.values[i]);
          return out + "}";
        } else if constexpr (std::is_same_v<T, Unary>) {
          // The operator is a string_view, which has to be copied into a string before it can be
          // joined to the other pieces.
          return "(" + std::string(n.op) + " " + show(*n.operand) + ")";
        } else if constexpr (std::is_same_v<T, Binary>) {
          return "(" + std::string(n.op) + " " + show(*n.left) + " " + show(*n.right) + ")";
        } else if constexpr (std::is_same_v<T, Conditional>) {
          return "(? " + show(*n.test) + " " + show(*n.consequent) + " " + show(*n.alternate) + ")";
        } else if constexpr (std::is_same_v<T, Member>) {
          // The name is tested first because `computed` is set only when there is none. `a.b`
          // prints as "(. a b)" and `a[0]` as "(. a [0])".
          return "(. " + show(*n.object) + " " + (n.name ? *n.name : "[" + show(*n.computed) + "]") +
                 ")";
        } else if constexpr (std::is_same_v<T, Call>) {
          return "(call " + show(*n.callee) + show_list(n.arguments) + ")";
        } else if constexpr (std::is_same_v<T, Template>) {
          std::string out = "(template";
          // There is one more text than there are expressions, so the inner test stops after the
          // last text. "`X${1 + 1}Y`" gives 'X', then (+ 1 1), then 'Y'.
          for (std::size_t i = 0; i < n.texts.size(); ++i) {
            out += " '" + n.texts[i] + "'";
            if (i < n.expressions.size()) out += " " + show(n.expressions[i]);
          }
          return out + ")";
        } else if constexpr (std::is_same_v<T, Assign>) {
          return "(" + std::string(n.op) + " " + show(*n.target) + " " + show(*n.value) + ")";
        } else if constexpr (std::is_same_v<T, Sequence>) {
          return "(," + show_list(n.expressions) + ")";
        } else {
          return "unsupported";
        }
      },
      e.node);
}

// No tree prints as "<fail>", so a refusal cannot be mistaken for a result.
std::string parsed(std::string_view text) {
  auto e = parse(text);
  return e ? show(*e) : "<fail>";
}

struct Case {
  const char* text;
  const char* tree;
};

// Each row fixes one grouping rule. `a - b - c` groups to the left, while `**`, `=` and `?:` group
// to the right. A negative base of `**` needs parentheses, trailing commas add no element, and of
// several statements only the first is returned. The "unsupported" rows must parse, unlike the
// texts in the next test.
TEST(ExpressionParser, GroupsByPrecedenceAndAssociativity) {
  const Case cases[] = {
      {"x = y = 2", "(= x (= y 2))"},
      {"obj.a[0] += 1", "(+= (. (. obj a) [0]) 1)"},
      {"a ? b : c ? d : e", "(? a b (? c d e))"},
      {"a ? b : c = 1", "(? a b (= c 1))"},
      {"1 + 2 * 3 ** 2 ** 2", "(+ 1 (* 2 (** 3 (** 2 2))))"},
      {"(-2) ** 2", "(** (- 2) 2)"},
      {"a || b && c | d ^ e & f == g < h << i + j * k",
       "(|| a (&& b (| c (^ d (& e (== f (< g (<< h (+ i (* j k))))))))))"},
      {"a < b < c", "(< (< a b) c)"},
      {"a - b - c", "(- (- a b) c)"},
      {"x in y", "(in x y)"},
      {"x instanceof y", "(instanceof x y)"},
      {"typeof x", "(typeof x)"},
      {"void 0", "(void 0)"},
      {"delete a.b", "(delete (. a b))"},
      {"!-~+x", "(! (- (~ (+ x))))"},
      {"a, b = 1, c", "(, a (= b 1) c)"},
      {"f(1, 2,)(3)", "(call (call f 1 2) 3)"},
      {"f()", "(call f)"},
      {"[1, 2, ]", "[array 1 2]"},
      {"[]", "[array]"},
      {"o = {a, b: 2, 'c': 3, 4: 5, 1.50: 6}", "(= o {object a:a b:2 c:3 4:5 1.5:6})"},
      {"({})", "{object}"},
      {"({a: 1, a: 2})", "{object a:1 a:2}"},
      {"a.if", "(. a if)"},
      {"({for: 1})", "{object for:1}"},
      {"this.x", "(. this x)"},
      {"true && false || null", "(|| (&& true false) null)"},
      {"undefined", "undefined"},
      {"`X${1 + 1}Y`", "(template 'X' (+ 1 1) 'Y')"},
      {"`${ '}' }`", "(template '' \"}\" '')"},
      {"`a${`b${c}`}d`", "(template 'a' (template 'b' c '') 'd')"},
      {"a;;b;", "a"},
      {"a;", "a"},
      // Forms that parse but have no value.
      {"x => x * 2", "unsupported"},
      {"(a, b) => { return a; }", "unsupported"},
      {"function f(a) { return a; }", "unsupported"},
      {"x++", "unsupported"},
      {"--x", "unsupported"},
      {"new Date()", "unsupported"},
      {"f`t`", "unsupported"},
      {"(x => x)(1)", "(call unsupported 1)"},
      // Numbers.
      {"0x1F + 0b101 + 0o17", "(+ (+ 31 5) 15)"},
      {"017", "15"},
      {"019", "19"},
      {"08", "8"},
      {"007", "7"},
      {"1e5", "100000"},
      {"1.", "1"},
      {".5", "0.5"},
      {"1..toFixed", "(. 1 toFixed)"},
      {"1e400", "null"},  // infinity, whose JSON text is null
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

// These must give no tree at all, not an Unsupported node. Some stop in the tokenizer, such as
// `3mm`, an unclosed quote or `#1`; others are good tokens in a bad order, such as `a b` or `1 =
// 2`. `a; 1 +` is refused although its first statement is complete, so the rest of the text has to
// be valid too.
TEST(ExpressionParser, RefusesWhatIsNotAnExpression) {
  const char* cases[] = {
      "",          "   ",        "1 = 2",     "(a ? b : c) = 1", "f() = 1",  "a ? b",
      "-2 ** 2",   "!a ** 2",    ";a",        "a b",             "a; 1 +",   "{}",
      "{a: 1}",    "[1,,2]",     "[,]",       "f(,)",            "var x = 1", "let y",
      "if",        "a.1",        "`${}`",     "`${a; b}`",       "a ?? b",   "a?.b",
      "[...a]",    "#1",         "0x",        "0b2",             "1e+",      ".5.5",
      "3mm",       "0x1g",       "0b12",      "1.toFixed",       "({[a]: 1})", "({a(){}})",
      "(1",        "a[1",        "`abc",      "`${'abc}`",       "'abc",     "'a\nb'",
      "'\\uD83D\\uDE00'", "'\\u12'", "'\\xZZ'", "'\\",            "x => {",   "function (",
      "a\\b",      "°",
  };
  for (const char* c : cases) EXPECT_EQ(parsed(c), "<fail>") << c;
}

TEST(ExpressionParser, StringEscapes) {
  struct Esc {
    const char* text;
    const char* value;
  };
  // The rows are escaped twice, once for C++ and once for the expression: "'\\01'" is the source
  // text '\01'. There `\0` is followed by a digit and gives the character 0, and the 1 follows as
  // plain text, which makes "01".
  const Esc cases[] = {
      {"'a\\qb'", "aqb"},
      {"'\\01'", "01"},
      {"'\\u0041'", "A"},
      {"'\\u+041'", "A"},
      {"'\\x41\\x+4'", "A\x04"},
      {"\"\\\"\\'\\\\\\`\"", "\"'\\`"},
      {"'a\\\nb'", "ab"},
      {"'\\b\\f\\n\\r\\t\\v'", "\b\f\n\r\t\v"},
      {"'é€😀'", "é€😀"},
      {"`line\nfeed $x`", "line\nfeed $x"},
  };
  for (const auto& c : cases) {
    auto e = parse(c.text);
    ASSERT_TRUE(e) << c.text;
    // Quoted rows give a Literal, while the backtick row gives a Template whose only text holds
    // the result. The assertion after this guarantees that one of the two pointers is set before
    // it is used.
    const Literal* lit = e->as<Literal>();
    const Template* tpl = e->as<Template>();
    ASSERT_TRUE(lit || tpl) << c.text;
    EXPECT_EQ(lit ? lit->value.as_string() : tpl->texts.at(0), c.value) << c.text;
  }
  // "\0" is the NUL character unless a digit follows.
  auto nul = parse("'\\0'");
  ASSERT_TRUE(nul);
  // The expected string is built with an explicit length because a C string would end at the NUL,
  // which is also why this case cannot be a row of the table.
  EXPECT_EQ(nul->as<Literal>()->value.as_string(), std::string(1, '\0'));
}

// The text is chosen so that tokens touch. `>>>=` must come out whole, and `07.5` splits in two:
// 07 is read as octal 7 and ends at the point, then `.5` starts a new number.
TEST(ExpressionTokenizer, SplitsIntoTokens) {
  auto tokens = tokenize("a>>>=b !== 07.5 `t${x}u` 'q' $_é1");
  ASSERT_TRUE(tokens);
  std::vector<std::string> seen;
  for (const auto& t : *tokens) {
    // A letter for the kind goes before the content, so a name and a string with the same text
    // stay distinct. std::to_string writes six decimals, hence "n7.000000"; a template shows only
    // its number of parts.
    switch (t.kind) {
      case Token::Kind::Number: seen.push_back("n" + std::to_string(t.number)); break;
      case Token::Kind::String: seen.push_back("s" + t.text); break;
      case Token::Kind::Template: seen.push_back("t" + std::to_string(t.parts.size())); break;
      case Token::Kind::Identifier: seen.push_back("i" + t.text); break;
      case Token::Kind::Punctuator: seen.push_back("p" + t.text); break;
    }
  }
  const std::vector<std::string> expected = {"ia",        "p>>>=", "ib", "p!==", "n7.000000",
                                             "n0.500000", "t3",    "sq", "i$_é1"};
  EXPECT_EQ(seen, expected);
  // Token 6 is the template. Its parts are the text "t", the substitution and the text "u", so
  // index 1 holds the source between the braces.
  EXPECT_EQ((*tokens)[6].parts[1], (TemplatePart{TemplatePart::Kind::Substitution, "x"}));
  // An empty text is a success with no tokens; it is parse() that refuses it.
  EXPECT_TRUE(tokenize(""));
  EXPECT_TRUE(tokenize("")->empty());
  // Unicode White_Space and U+FEFF separate tokens.
  auto spaced = tokenize("a\u00A0b\u2028c\u3000d\uFEFFe");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->size(), 5u);
}

TEST(ExpressionParser, RefusesNestingPastTheBound) {
  // Deep but within the bound parses; far past it fails instead of exhausting the stack.
  EXPECT_NE(parsed(std::string(50, '(') + "1" + std::string(50, ')')), "<fail>");
  // The tokenizer takes the longest operator it can, so these 100 dashes arrive as 50 `--` tokens.
  EXPECT_NE(parsed(std::string(100, '-') + "1"), "<fail>");
  const std::size_t n = 20000;
  // The texts deepen the tree in different ways. Brackets and prefix operators nest in the source,
  // while chains such as `1+1+1` or `a.b.b` look flat but put each step above the previous one, so
  // their height grows as well. Several texts are also unfinished, like the repeated `a?`, and
  // would be refused at any depth; what they show is that the refusal comes without a crash.
  const std::string hostile[] = {
      std::string(n, '(') + "1" + std::string(n, ')'),
      std::string(n, '[') + std::string(n, ']'),
      std::string(n, '-') + "1",
      std::string(n, '!') + "1",
      [&] { std::string s = "1"; for (std::size_t i = 0; i < n; ++i) s += "+1"; return s; }(),
      [&] { std::string s = "a"; for (std::size_t i = 0; i < n; ++i) s += ".b"; return s; }(),
      [&] { std::string s = "f"; for (std::size_t i = 0; i < n; ++i) s += "()"; return s; }(),
      [&] { std::string s = "2"; for (std::size_t i = 0; i < n; ++i) s += "**2"; return s; }(),
      [&] { std::string s; for (std::size_t i = 0; i < n; ++i) s += "new "; return s + "a"; }(),
      [&] { std::string s; for (std::size_t i = 0; i < n; ++i) s += "a?"; return s; }(),
      [&] { std::string s; for (std::size_t i = 0; i < n; ++i) s += "x=>"; return s + "1"; }(),
      [&] { std::string s; for (std::size_t i = 0; i < n; ++i) s += "{a:"; return "(" + s; }(),
      [&] { std::string s; for (std::size_t i = 0; i < 20000; ++i) s += "`${"; return s; }(),
  };
  // Only the first 20 characters go into a failure message, as the texts run to tens of thousands.
  for (const auto& text : hostile) EXPECT_EQ(parsed(text), "<fail>") << text.substr(0, 20);
}

}  // namespace
}  // namespace cnc_gcode::expression::parser
