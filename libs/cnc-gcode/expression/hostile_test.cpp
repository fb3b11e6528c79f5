// Outside input (uploaded programs, macros, watched files) must not be able to
// exhaust the memory or the stack of the thread that expands lines: past each
// bound an expression gives no result, and nothing else happens.

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <optional>
#include <set>

#include "cnc-gcode/expression/evaluate.hpp"
#include "cnc-gcode/expression/expand.hpp"
#include "cnc-gcode/expression/limits.hpp"
#include "cnc-gcode/expression/parser.hpp"

namespace cnc_gcode::expression {
namespace {

std::size_t scope_bytes(const Object& scope) {
  return value::footprint(Value::object(scope));
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ExpressionBounds, ArrayIndexOfAnAssignment) {
  Object scope;
  assign("a[4294967295] = 1", scope);
  assign("b[18446744073709551616] = 1", scope);
  assign("c[65536] = 1", scope);
  EXPECT_EQ(scope.find("a"), nullptr);
  EXPECT_EQ(scope.find("b"), nullptr);
  EXPECT_EQ(scope.find("c"), nullptr);
  assign("d[65535] = 1", scope);
  ASSERT_NE(scope.find("d"), nullptr);
  EXPECT_EQ(scope.find("d")->as_array().size(), limits::kMaxArrayIndex + 1);
  // An existing array cannot be pushed past the bound either, and stays as it was.
  assign("d[70000] = 2", scope);
  EXPECT_EQ(scope.find("d")->as_array().size(), limits::kMaxArrayIndex + 1);
  // Keys that are not indices name object members and are not bounded by it.
  assign("o = {}", scope);
  assign("o[4294967295] = 1", scope);
  EXPECT_EQ(translate("[o[4294967295]]", scope), "[o[4294967295]]");  // brackets do not nest
  EXPECT_EQ(translate("[o['4294967295']]", scope), "[o['4294967295']]");
  ASSERT_NE(scope.find("o")->as_object().find("4294967295"), nullptr);
}

TEST(ExpressionBounds, NestedBigArraysCannotFillTheScope) {
  // Each level would be a new array of 65,536 elements.
  Object scope;
  assign("a" + repeat("[65535]", 100) + " = 1", scope);
  EXPECT_EQ(scope.find("a"), nullptr);
  EXPECT_LE(scope_bytes(scope), limits::kMaxScopeBytes);
}

TEST(ExpressionBounds, StringDoubledFortyTimes) {
  Object scope;
  assign("s = 'xx'", scope);
  for (int i = 0; i < 40; ++i) {
    assign("s = s + s", scope);
    const Value* s = scope.find("s");
    ASSERT_NE(s, nullptr);
    if (s->is_string()) {
      EXPECT_LE(s->as_string().size(), limits::kMaxStringBytes);
    }
  }
  // The doubling that passed the bound gave no result (undefined); the next
  // ones computed undefined + undefined.
  EXPECT_FALSE(scope.find("s")->is_string());
  // The same through templates, join and case mapping (which turns each ß into
  // SS). After a failure the variable starts again from undefined.
  assign("t = 'ab'", scope);
  assign("u = 'ß'", scope);
  bool failed_t = false, failed_u = false;
  for (int i = 0; i < 40; ++i) {
    assign("t = `${t}${t}`", scope);
    assign("u = [u, u].join('').toUpperCase()", scope);
    for (const char* name : {"t", "u"}) {
      const Value* v = scope.find(name);
      if (v->is_string()) {
        EXPECT_LE(v->as_string().size(), limits::kMaxStringBytes);
      }
    }
    failed_t = failed_t || scope.find("t")->is_undefined();
    failed_u = failed_u || scope.find("u")->is_undefined();
  }
  EXPECT_TRUE(failed_t);
  EXPECT_TRUE(failed_u);
  EXPECT_LE(scope_bytes(scope), limits::kMaxScopeBytes);
}

TEST(ExpressionBounds, ArraysDoubledAndNested) {
  Object scope;
  assign("a = [1]", scope);
  for (int i = 0; i < 18; ++i) assign("a = [a, a]", scope);
  EXPECT_LE(scope_bytes(scope), limits::kMaxScopeBytes);
  EXPECT_LT(value::depth(*scope.find("a")), 18 + 2);  // the last doublings were refused
  scope = Object();
  assign("n = [1]", scope);
  for (int i = 0; i < 300; ++i) assign("n = [n]", scope);
  EXPECT_LE(value::depth(*scope.find("n")), limits::kMaxValueDepth);
  assign("o = {}", scope);
  for (int i = 0; i < 1000; ++i) assign("o = {o: o, f: o.toString}", scope);
  EXPECT_LE(value::depth(*scope.find("o")), limits::kMaxValueDepth);
  // A literal whose value would nest too deeply gives no result.
  assign("m = 1", scope);
  for (int i = 0; i < 99; ++i) assign("m = [m]", scope);
  ASSERT_EQ(value::depth(*scope.find("m")), 100);
  assign("d = " + repeat("[", 28) + "m" + repeat("]", 28), scope);
  EXPECT_EQ(value::depth(*scope.find("d")), 128);
  assign("d = " + repeat("[", 29) + "m" + repeat("]", 29), scope);
  EXPECT_TRUE(scope.find("d")->is_undefined());
}

TEST(ExpressionBounds, ManyLargeVariables) {
  Object scope;
  assign("s = 'x'", scope);
  for (int i = 0; i < 20; ++i) assign("s = s + s", scope);  // 1 MiB
  ASSERT_EQ(scope.find("s")->as_string().size(), std::size_t{1} << 20);
  for (int i = 0; i < 100; ++i) assign("v" + std::to_string(i) + " = s", scope);
  EXPECT_LE(scope_bytes(scope), limits::kMaxScopeBytes);
  EXPECT_NE(scope.find("v0"), nullptr);  // the first few fit
  // Reassigning a large variable in place is still possible at the bound.
  assign("s = s.toUpperCase()", scope);
  ASSERT_TRUE(scope.find("s")->is_string());
  EXPECT_EQ(scope.find("s")->as_string().substr(0, 3), "XXX");
}

TEST(ExpressionBounds, DeepNestingOfTextsAndPaths) {
  Object scope = Object::from_pairs({{"x", Value::number(1)}});
  const std::size_t n = 20000;
  const std::string texts[] = {
      repeat("(", n) + "1" + repeat(")", n),
      "a" + repeat(".b", n) + " = 1",
      "a" + repeat("[0]", n) + " = 1",
      repeat("-", n) + "x",
      "x" + repeat("+x", n),
      repeat("`${", 5000) + "x" + repeat("}`", 5000),
      "y = " + repeat("[", n) + repeat("]", n),
      repeat("x = ", n) + "1",
  };
  for (const auto& text : texts) {
    assign(text, scope);
    if (text.find_first_of("[]") != std::string::npos) continue;  // brackets end the expression
    const std::string line = "G1 X[" + text + "]";
    EXPECT_EQ(translate(line, scope), line) << text.substr(0, 20);
  }
  EXPECT_EQ(scope.size(), 1u);
  // An assignment path longer than values may nest stores nothing; a shorter one works.
  assign("p" + repeat(".q", 200) + " = 1", scope);
  EXPECT_EQ(scope.find("p"), nullptr);
  assign("p" + repeat(".q", 100) + " = 1", scope);
  EXPECT_NE(scope.find("p"), nullptr);
  EXPECT_EQ(translate("[p" + repeat(".q", 100) + "]", scope), "1");
}

TEST(ExpressionBounds, ExpandedLineGrowsByAtMostOneString) {
  Object scope;
  assign("s = 'y'", scope);
  for (int i = 0; i < 20; ++i) assign("s = s + s", scope);
  const std::string line = repeat("[s]", 40);
  const std::string out = translate(line, scope);
  EXPECT_LE(out.size(), line.size() + limits::kMaxStringBytes);
  EXPECT_EQ(out.substr(0, 4), "yyyy");
  EXPECT_EQ(out.substr(out.size() - 3), "[s]");
  // Values whose text is too long stay as written.
  assign("big = [s, s]", scope);
  EXPECT_EQ(translate("X[big]", scope), "X[big]");
  EXPECT_EQ(translate("X[JSON.stringify(s)]", scope), "X[JSON.stringify(s)]");
}

TEST(ExpressionBounds, OneLineOfManyAssignmentsOnALargeScope) {
  Object scope;
  assign("a = [1]", scope);
  for (int i = 0; i < 16; ++i) assign("a = [a, a]", scope);  // 65,536 numbers and their arrays
  // Thousands of assignments in one line, each adding a variable: the scope is
  // measured once for the line, and it holds at most the bounded count of names.
  std::string line = "b0 = 1";
  for (int i = 1; i < 4200; ++i) line += ", b" + std::to_string(i) + " = " + std::to_string(i);
  assign(line, scope);
  EXPECT_EQ(scope.size(), limits::kMaxObjectEntries);
  EXPECT_EQ(scope.find("b4094")->as_number(), 4094);
  EXPECT_EQ(scope.find("b4095"), nullptr);
  assign("b0 = 'existing names can still change'", scope);
  EXPECT_TRUE(scope.find("b0")->is_string());
  EXPECT_LE(scope_bytes(scope), limits::kMaxScopeBytes);
  // The same bound holds for members, and for an array turned into an object.
  Object other;
  assign("o = {}", other);
  for (int i = 0; i < 4100; ++i) assign("o.k" + std::to_string(i) + " = 1", other);
  EXPECT_EQ(other.find("o")->as_object().size(), limits::kMaxObjectEntries);
  assign("arr[4095] = 1", other);
  assign("arr.name = 2", other);
  EXPECT_TRUE(other.find("arr")->is_array());
  assign("arr2[4094] = 1", other);
  assign("arr2.name = 2", other);
  EXPECT_EQ(other.find("arr2")->as_object().size(), limits::kMaxObjectEntries);
}

TEST(ExpressionBounds, LongObjectLiteralAndArrayConversion) {
  // A literal with many keys, repeated ones included, builds in linear time.
  std::string literal = "({";
  for (int i = 0; i < 50000; ++i) literal += "k" + std::to_string(i % 30000) + ": " + std::to_string(i) + ",";
  literal += "})";
  auto e = parser::parse(literal);
  ASSERT_TRUE(e);
  auto v = value::evaluate(*e, {});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object().size(), 30000u);
  EXPECT_EQ(v->as_object().entries()[5].value.as_number(), 30005);
  EXPECT_EQ(v->as_object().entries()[29999].value.as_number(), 29999);
}

TEST(ExpressionBounds, ALineOfManyExpressionsSharesOneBudget) {
  Object scope;
  assign("s = 'w'", scope);
  for (int i = 0; i < 20; ++i) assign("s = s + s", scope);  // 1 MiB
  // Each bracket reads and counts the whole text; together they pass the bound,
  // so the later ones stay as written.
  const std::string line = repeat("[s.length]", 200);
  const std::string out = translate(line, scope);
  EXPECT_EQ(out.substr(0, 14), "10485761048576");
  EXPECT_EQ(out.substr(out.size() - 10), "[s.length]");
  // The same for the assignments of one % line.
  std::string assignments = "n0 = s.length";
  for (int i = 1; i < 200; ++i) assignments += ", n" + std::to_string(i) + " = s.length";
  assign(assignments, scope);
  EXPECT_EQ(scope.find("n0")->as_number(), 1048576);
  EXPECT_TRUE(scope.find("n199")->is_undefined());
}

TEST(ExpressionBounds, OneEvaluationCannotAllocateWithoutLimit) {
  Object scope;
  assign("s = 'z'", scope);
  for (int i = 0; i < 20; ++i) assign("s = s + s", scope);
  // Each element is a copy of a 1 MiB string: past the evaluation bound.
  auto e = parser::parse("[" + repeat("s,", 100) + "s].length");
  ASSERT_TRUE(e);
  EXPECT_FALSE(value::evaluate(*e, scope));
  auto small = parser::parse("[s, s, s].length");
  ASSERT_TRUE(small);
  EXPECT_EQ(value::evaluate(*small, scope)->as_number(), 3);
}

// Runs `work` on a thread with a stack of `bytes`, as small as the default for
// secondary threads on macOS; a deeper recursion than the bounds allow would crash.
void on_small_stack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ExpressionBounds, DeepestAcceptedInputsFitASmallStack) {
  std::vector<std::string> results;
  on_small_stack(512 * 1024, [&] {
    Object scope = Object::from_pairs({{"x", Value::number(1)}});
    // The parentheses work up to the parse bound, and stay as written past it.
    for (int n : {80, 84, 86}) {
      results.push_back(translate("[" + repeat("(", n) + "x" + repeat(")", n) + "]", scope));
    }
    results.push_back(translate("[" + repeat("- ", 200) + "x" + "]", scope));
    results.push_back(translate("[x" + repeat("+x", 250) + "]", scope));
    results.push_back(translate("[`${" + repeat("`${", 60) + "x" + repeat("}`", 60) + "}`]", scope));
    assign("m = 1", scope);
    for (int i = 0; i < 127; ++i) assign("m = [m]", scope);
    results.push_back(translate("[m] [JSON.stringify(m).length] [m == 1]", scope));
    assign("p" + repeat(".q", 120) + " = 2", scope);
    results.push_back(translate("[p" + repeat(".q", 120) + " * 2]", scope));
  });
  const std::vector<std::string> expected = {
      "1", "1", "[" + repeat("(", 86) + "x" + repeat(")", 86) + "]", "1",
      "251", "1", "1 255 true", "4",
  };
  EXPECT_EQ(results, expected);
}

// Each refusal is told, with the bound that made it, and only a bound's
// refusal is: an expression that merely fails tells nothing.
TEST(ExpressionBounds, EachRefusalNamesItsBound) {
  using limits::Bound;
  Object base;
  assign("s = 'v'", base);
  for (int i = 0; i < 20; ++i) assign("s = s + s", base);  // 1 MiB
  std::string many = "b0 = 1";
  for (int i = 1; i < 4200; ++i) many += ", b" + std::to_string(i) + " = 1";
  std::string copies = "a0 = s";
  for (int i = 1; i < 20; ++i) copies += ", a" + std::to_string(i) + " = s";
  struct Case {
    bool assignment;  // an assignment text, else a line with brackets
    std::string text;
    std::optional<Bound> refused;
  };
  const Case cases[] = {
      {false, "G1 X[" + repeat("(", 90) + "1" + repeat(")", 90) + "]", Bound::parse_depth},
      {true, "t = `${" + repeat("`${", 300) + "1" + repeat("}`", 300) + "}`", Bound::parse_depth},
      {false, "G1 X[1" + repeat("+1", 300) + "]", Bound::tree_height},
      {true, "p" + repeat(".q", 200) + " = 1", Bound::value_depth},
      {true, "c[65536] = 1", Bound::array_index},
      {true, many, Bound::object_entries},
      {false, "G1 X[s + s]", Bound::string_bytes},
      {false, "(M[s.toUpperCase() + 'x'])", Bound::string_bytes},
      {true, "j = [s, s].join()", Bound::string_bytes},
      {false, "X[s] Y[s]", Bound::line_growth},
      {false, repeat("[s.length]", 40), Bound::evaluation_bytes},
      {true, copies, Bound::scope_bytes},
      // Failures that are no bound's doing.
      {false, "G1 X[nosuch] Y[1 +] Z[s.length]", std::nullopt},
      {true, "x = nosuch.y, z = 1", std::nullopt},
      {true, "d[65535] = 1", std::nullopt},
  };
  for (const Case& c : cases) {
    Object scope = base;
    std::optional<Bound> refused;
    if (c.assignment) {
      refused = assign(c.text, scope);
    } else {
      refused = Bound::scope_bytes;  // overwritten either way
      translate(c.text, scope, refused);
    }
    EXPECT_EQ(refused, c.refused) << c.text.substr(0, 40);
  }
  // Only the call that refused tells it: the next one starts afresh.
  Object scope = base;
  std::optional<Bound> refused;
  translate("[s + s]", scope, refused);
  EXPECT_EQ(refused, Bound::string_bytes);
  EXPECT_EQ(translate("[s.length]", scope, refused), "1048576");
  EXPECT_EQ(refused, std::nullopt);
  // The sentences name their figures and tell the bounds apart.
  std::set<std::string_view> sentences;
  for (int b = 0; b <= static_cast<int>(Bound::scope_bytes); ++b) sentences.insert(limits::describe(Bound(b)));
  EXPECT_EQ(sentences.size(), static_cast<std::size_t>(Bound::scope_bytes) + 1);
  EXPECT_NE(limits::describe(Bound::object_entries).find("4096"), std::string_view::npos);
}

}  // namespace
}  // namespace cnc_gcode::expression
