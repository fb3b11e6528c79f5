#include "job-library/text.hpp"

#include <gtest/gtest.h>

namespace {

using job_library::text::Builtin;
using job_library::text::Parsed;

std::string letters(const Parsed& p) {
  std::string out;
  for (const auto& w : p.words) {
    if (!out.empty()) out += ' ';
    out += w.letter;
    out += w.value ? std::to_string(*w.value) : std::string("?");
  }
  return out;
}

TEST(ParsedLine, WordsCodesAndExpressions) {
  struct Case {
    std::string_view line;
    bool expression;
    std::size_t words;
    std::vector<std::int64_t> g;
    std::vector<std::int64_t> m;
  };
  const Case cases[] = {
      {"", false, 0, {}, {}},
      {"G1 X[#1+2] Y5", true, 0, {}, {}},
      {"G1 X1 (note [a])", false, 2, {10}, {}},
      {"%x = 1", true, 0, {}, {}},
      {"%", false, 0, {}, {}},
      {"%msg Hello", false, 0, {}, {}},
      {"%msg [x]", true, 0, {}, {}},
      {"N10 G38.2 Z-5 F100", false, 3, {382}, {}},
      {"G0G90 M3S1000", false, 4, {0, 900}, {30}},
      {"G 1 X 1 0", false, 2, {10}, {}},
      {"N5 N6 G43.1 Z1 ; tail [x]", false, 3, {431}, {}},
      {"M30 Gx", false, 1, {}, {300}},
  };
  for (const auto& c : cases) {
    const Parsed p = Parsed::parse(c.line);
    EXPECT_EQ(p.has_expression, c.expression) << c.line;
    EXPECT_EQ(p.words.size(), c.words) << c.line << ": " << letters(p);
    EXPECT_EQ(p.tokens.size(), p.words.size()) << c.line;
    EXPECT_EQ(p.g, c.g) << c.line;
    EXPECT_EQ(p.m, c.m) << c.line;
  }
  EXPECT_EQ(letters(Parsed::parse("G 1 X 1 0")), "G1.000000 X10.000000");
  // A second N word stays a word.
  EXPECT_EQ(Parsed::parse("N5 N6 G43.1 Z1").words.front().letter, 'N');
}

TEST(ParsedLine, PercentLinesAndText) {
  const Parsed empty = Parsed::parse("");
  EXPECT_TRUE(empty.text.empty());
  EXPECT_TRUE(empty.code.empty());
  EXPECT_FALSE(empty.builtin);

  const Parsed msg = Parsed::parse("%msg Hello");
  ASSERT_TRUE(msg.builtin);
  EXPECT_EQ(msg.builtin->kind, Builtin::Kind::Message);
  EXPECT_EQ(msg.builtin->text, "Hello");

  const Parsed bare = Parsed::parse("%");
  ASSERT_TRUE(bare.builtin);
  EXPECT_EQ(bare.builtin->kind, Builtin::Kind::Expression);
  EXPECT_TRUE(bare.builtin->text.empty());

  const Parsed spaced = Parsed::parse("  G0 X1  ");
  EXPECT_EQ(spaced.text, "  G0 X1  ");
  EXPECT_EQ(spaced.shown(), "G0 X1");
  EXPECT_EQ(spaced.code, "G0 X1");

  // Bytes that are not UTF-8 read as Latin-1: é is E9.
  const Parsed latin = Parsed::parse("G1 X2 (caf\xE9)");
  EXPECT_EQ(latin.text, "G1 X2 (caf\xC3\xA9)");
  EXPECT_EQ(latin.words.size(), 2u);

  // Reusing one value gives the same as a fresh parse.
  Parsed reused = Parsed::parse("G1 X[#1]");
  reused.assign("T3 M6");
  EXPECT_FALSE(reused.has_expression);
  EXPECT_EQ(reused.m, std::vector<std::int64_t>{60});
  EXPECT_TRUE(reused.has_m(60));
  EXPECT_FALSE(reused.has_g(0));
}

}  // namespace
