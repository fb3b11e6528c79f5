/*
 * Checks how one line of a program is read as text, from raw bytes through comment stripping and
 * tokens to words and integer codes, and how percent lines, dwell arguments and tool changes are
 * recognised. Most tests walk a table of inputs with the results expected for them, and a failure
 * prints the input of its row. Rows do not depend on each other, so one can be added anywhere in
 * its table. The rounding test also compares two ways of computing a code, on chosen edges and on
 * random values.
 */
#include "cnc-gcode/line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace gcode = cnc_gcode::gcode;
using gcode::Builtin;
using gcode::Token;

namespace {

// In Latin-1 each byte is the code point of the same number, so B0 becomes U+00B0, written C2 B0
// in UTF-8, and FF becomes C3 BF. The choice between the two readings falls once for a whole line,
// never byte by byte.
TEST(Decode, KeepsUtf8AndReadsAnythingElseAsLatin1) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // The row with a zero byte gives its length, because a string built from a bare literal would
  // end at that byte and test nothing.
  const std::vector<Case> cases = {
      {"G1 X10", "G1 X10"},
      {"", ""},
      {"G1\xB0", "G1\xC2\xB0"},
      {"\xC2\xB0 ok", "\xC2\xB0 ok"},  // valid UTF-8 stays
      // One invalid byte turns the whole line to Latin-1, the valid pair too.
      {"\xC2\xB0\xFF", "\xC3\x82\xC2\xB0\xC3\xBF"},
      {"\xC0\x80", "\xC3\x80\xC2\x80"},          // overlong form
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},          // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a valid four-byte character
      {std::string("G1\0X", 4), std::string("G1\0X", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gcode::decode(c.bytes), c.want) << c.bytes;
    // The view may point into either the input or this storage, so both have to outlive it.
    std::string storage;
    const std::string_view view = gcode::decode(c.bytes, storage);
    EXPECT_EQ(view, c.want) << c.bytes;
    // Valid text is handed back as it stands, without a copy.
    if (c.bytes == c.want) {
      // Compares addresses, not text: a copy with equal content would fail here.
      EXPECT_EQ(view.data(), c.bytes.data());
    }
  }
  // 80 and 81 are continuation bytes without a lead and FE never occurs in UTF-8, yet the decoded
  // result must itself be valid.
  EXPECT_TRUE(gcode::is_utf8(gcode::decode("\x80\x81\xFE")));
}

// Parentheses are counted by depth, so a semicolon inside them does not end the line, and one left
// open swallows the rest. A closing one without a partner is dropped alone. The spaces on both
// sides of a removed comment stay, which is why two appear in "G1 X1  Y2"; only the ends are
// trimmed, of no-break and ideographic spaces too.
TEST(StripComments, RemovesNestedCommentsAndTheRestAfterSemicolon) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"G1 X1 (move (nested) here) Y2 ; end", "G1 X1  Y2"},
      {"G1 ) X1", "G1  X1"},
      {"(only a comment", ""},
      {"G0 X1 (a ; b) Y2", "G0 X1  Y2"},
      {"G0 ; X1 (c)", "G0"},
      {"  \xE3\x80\x80G0 X1\xC2\xA0\t", "G0 X1"},
      {"((a) b) G1", "G1"},
      {"G1 ((a) ; b", "G1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gcode::strip_comments(c.line), c.want) << c.line;
}

// Builds an expected token. The text is compared along with the value, so "+2" must keep its sign
// although its value is plain 2, and the letter is upper case even where the line has it in lower
// case.
Token tok(char letter, std::optional<double> value, std::string text) {
  return Token{letter, value, std::move(text)};
}

// Only an N that opens the line is dropped as a line number; later ones stay as words, as in "n1
// n2 n3". A letter with a malformed number keeps its token without a value, while a letter with no
// number at all gives no token.
TEST(Tokens, SplitsWordsAsTheControllerReadsThem) {
  struct Case {
    std::string code;
    std::vector<Token> want;
  };
  // A star takes just its digits away and reading goes on behind it, whereas nothing after a
  // percent sign is read. Of the dollar commands, the jog form $J= is the one whose words count.
  // Spaces inside a number are skipped, so "X 1 0" is X10.
  const std::vector<Case> cases = {
      {"N10 G1 X-1.5 Y+2 N20",
       {tok('G', 1, "1"), tok('X', -1.5, "-1.5"), tok('Y', 2, "+2"), tok('N', 20, "20")}},
      {"g1x.5", {tok('G', 1, "1"), tok('X', 0.5, ".5")}},
      {"X1.2.3", {tok('X', std::nullopt, "1.2.3")}},
      {"X+-1 Y- Z.", {tok('X', std::nullopt, "+-1"), tok('Y', std::nullopt, "-"),
                      tok('Z', std::nullopt, ".")}},
      {"G1 X1 *57", {tok('G', 1, "1"), tok('X', 1, "1")}},
      {"G1 X1 *57 Y2", {tok('G', 1, "1"), tok('X', 1, "1"), tok('Y', 2, "2")}},
      {"G1 X1 % Y2", {tok('G', 1, "1"), tok('X', 1, "1")}},
      {"X1 {G1}", {tok('X', 1, "1")}},
      {"$$", {}},
      {"$H", {}},
      {"$X", {}},
      {"$#", {}},
      {"$10=255", {}},
      {"$", {}},
      {"$J=G21G91X10F500",
       {tok('G', 21, "21"), tok('G', 91, "91"), tok('X', 10, "10"), tok('F', 500, "500")}},
      {"$$ G0 X1", {tok('G', 0, "0"), tok('X', 1, "1")}},
      {"G 1 X 1 0", {tok('G', 1, "1"), tok('X', 10, "10")}},
      {"G1\xE2\x80\x83X2", {tok('G', 1, "1"), tok('X', 2, "2")}},  // em space inside
      {"G38.2 Z-10 F50", {tok('G', 38.2, "38.2"), tok('Z', -10, "-10"), tok('F', 50, "50")}},
      {"X Y1 #1 GG2", {tok('Y', 1, "1"), tok('G', 2, "2")}},
      {"N5", {}},
      {"n1 n2 n3", {tok('N', 2, "2"), tok('N', 3, "3")}},
      {"X1X2", {tok('X', 1, "1"), tok('X', 2, "2")}},
      {"*", {}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gcode::tokens(c.code), c.want) << c.code;
}

TEST(Tokens, WordsAndCodesFollowTheTokens) {
  // G0.05 is 0.5 after the multiplication by ten and rounds to 1, and M-0.05 likewise to -1. "Gx"
  // leaves no token, and G1.2.3 leaves one without a value, which yields no code.
  const auto toks = gcode::tokens("G38.2 G0.05 M30 G1 X2 Gx M-0.05 G1.2.3");
  const auto words = gcode::words_of(toks);
  // A token without a value still has its word, so both lists can be walked with the same index.
  ASSERT_EQ(words.size(), toks.size());
  EXPECT_EQ(words[0], (gcode::Word{'G', 38.2}));
  EXPECT_EQ(gcode::codes_of(words, 'G'), (std::vector<std::int64_t>{382, 1, 10}));
  EXPECT_EQ(gcode::codes_of(words, 'M'), (std::vector<std::int64_t>{300, -1}));
  EXPECT_EQ(gcode::codes_of(words, 'T'), (std::vector<std::int64_t>{}));
}

TEST(CodeOf, RoundsHalfAwayAndSaturates) {
  struct Case {
    double value;
    std::int64_t want;
  };
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {38.2, 382},  {0, 0},        {30, 300},   {59.1, 591},   {92.1, 921},
      {0.25, 3},    {-0.25, -3},   {1.04, 10},  {1e300, max},  {-1e300, min},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), max},
      {-std::numeric_limits<double>::infinity(), min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gcode::code_of(c.value), c.want) << c.value;
    EXPECT_EQ(gcode::code_of_far(c.value), c.want) << c.value;
  }
  // Small values are rounded inline: the same as the library's rounding at
  // halves, just below and above them, and where the inline way gives up.
  const std::vector<double> edges = {0.05,  -0.05, 0.15,   -0.15,  0.25,  2.45,   38.25,  -38.25, 0.04999999999999999,
                                     0.050000000000000003, 1e13,   -1e13,  1e14,  -1e14, 99999999999999.95,
                                     100000000000000.0,    1e14 + 0.05, 4.5e14, 2.5e15, -2.5e15, 1e-320,
                                     -0.0,  59.05, 92.35};
  for (double v : edges) {
    // Tries each edge with its two neighbouring doubles, one step towards zero and one away from
    // it, since an error of a single step is enough to tip a half.
    for (double x : {v, std::nextafter(v, 0.0), std::nextafter(v, v < 0 ? -1e300 : 1e300)})
      EXPECT_EQ(gcode::code_of(x), gcode::code_of_far(x)) << x;
  }
  // The fixed seed repeats the same values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100'000; ++i) {
    // The exponent runs from -4 to 51, which covers both small values and those too large to have
    // a fraction after the multiplication.
    const double x = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), static_cast<int>(rng() % 56) - 4);
    // For x = 1.23 this is (12 + 0.5) / 10 = 1.25, which times ten lands on or right beside 12.5.
    const double half = (std::round(x * 10) + 0.5) / 10;  // near a half
    EXPECT_EQ(gcode::code_of(x), gcode::code_of_far(x)) << x;
    EXPECT_EQ(gcode::code_of(half), gcode::code_of_far(half)) << half;
  }
}

// The percent sign must be the very first character. A keyword counts in either case, but only as
// a whole name: a letter or underscore behind it makes the line an expression, a parenthesis does
// not. Text after a semicolon is cut and the ends trimmed, while inner spaces stay.
TEST(Builtin, TellsPercentLinesApart) {
  using K = Builtin::Kind;
  struct Case {
    std::string line;
    std::optional<Builtin> want;
  };
  const std::vector<Case> cases = {
      {"%", Builtin{K::Expression, ""}},
      {"G1 X1", std::nullopt},
      {"", std::nullopt},
      {"  %msg x", std::nullopt},
      {"%MSG Hello", Builtin{K::Message, "Hello"}},
      {"%msg", Builtin{K::Message, ""}},
      {"%msg   two  words  ; note", Builtin{K::Message, "two  words"}},
      {"%msg(x)", Builtin{K::Message, "(x)"}},
      {"%msgbox", Builtin{K::Expression, "msgbox"}},
      {"%msg_x", Builtin{K::Expression, "msg_x"}},
      {"%waiting", Builtin{K::Expression, "waiting"}},
      {"%wait", Builtin{K::Wait, ""}},
      {"%Wait 2", Builtin{K::Wait, "2"}},
      {"%wait\t1.5 ", Builtin{K::Wait, "1.5"}},
      {"%x = 1 ; set x", Builtin{K::Expression, "x = 1"}},
      {"% y=2", Builtin{K::Expression, "y=2"}},
      {"%;", Builtin{K::Expression, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(gcode::builtin(c.line), c.want) << c.line;
}

// The default of 0.5 replaces a missing number and a zero, but the zero is judged before rounding:
// 0.0001 is not zero and becomes P0. Negative values pass through.
TEST(WaitDwell, ReadsTheSecondsAndRoundsToMilliseconds) {
  struct Case {
    std::string argument;
    std::string want;
  };
  // The number is the longest plain decimal prefix, so "1e3" is 1. Of 400 nines, 308 still make a
  // finite double, printed as 1e+308. The literal with the no-break space is split because its hex
  // escape would otherwise take in the digit 3.
  const std::vector<Case> cases = {
      {"", "G4 P0.5"},
      {"2", "G4 P2"},
      {"1.23456", "G4 P1.235"},
      {"0.0001", "G4 P0"},
      {"0", "G4 P0.5"},
      {"-0", "G4 P0.5"},
      {"abc", "G4 P0.5"},
      {"2s", "G4 P2"},
      {"1.5.3", "G4 P1.5"},
      {"  \xC2\xA0" "3", "G4 P3"},
      {"-1", "G4 P-1"},
      {"+.25", "G4 P0.25"},
      {".", "G4 P0.5"},
      {"+", "G4 P0.5"},
      {"0.0005", "G4 P0.001"},
      {"1e3", "G4 P1"},
      {"2 3", "G4 P2"},
      // Too large for a float: the longest prefix that is finite is used.
      {std::string(400, '9'), "G4 P1e+308"},
      {"1" + std::string(400, '0') + ".5", "G4 P1e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(gcode::wait_dwell(c.argument), c.want) << c.argument;
}

// A digit may stand before the word but a letter or underscore may not; behind it a digit or
// underscore makes it another word, as in M60. Leading zeros count as M6. Existing parentheses are
// not looked at, and the doubled pair in "((M6))" is still one nested comment for strip_comments.
TEST(CommentOutM6, WrapsEveryToolChangeWord) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"T1 M06", "T1 (M06)"},
      {"M600", "M600"},
      {"M6", "(M6)"},
      {"m6", "(m6)"},
      {"T1M6", "T1(M6)"},
      {"G0M6", "G0(M6)"},
      {"XM6", "XM6"},
      {"_M6", "_M6"},
      {"M60", "M60"},
      {"M61", "M61"},
      {"M6_", "M6_"},
      {"M6T2", "(M6)T2"},
      {"M6M6", "(M6)M6"},
      {"M6 M6", "(M6) (M6)"},
      {"(M6)", "((M6))"},
      {"M0006 T3", "(M0006) T3"},
      {"M7", "M7"},
      {"M", "M"},
      {"M0", "M0"},
      {"\xC2\xB0M6", "\xC2\xB0(M6)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gcode::comment_out_m6(c.line), c.want) << c.line;
}

}  // namespace
