/*
 * Checks the reading of G-code lines into words and codes, and the rewriting of such lines when a
 * move is changed or cut into several. The reading tests start from small tables of expected
 * results and then compare three ways of reading, `plain_words`, `assign` and `assign_words`, with
 * the general functions run one after the other. Fixed cases come first, then random lines from
 * seeded generators, so a failing line comes back on the next run. Values are reused from line to
 * line on purpose, because anything left over from the line before would show as a difference. The
 * rewriting tests compare the rendered text exactly.
 */
#include "job-library/text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "cnc-gcode/white_space.hpp"

namespace {

using job_library::text::Builtin;
using job_library::text::Parsed;

// Joins the words into one string for comparing and for failure messages. `std::to_string` prints
// six decimals, so X10 shows as "X10.000000", and a word without a value shows as "?".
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
  // The counts leave out the first N word, so "N10 G38.2 Z-5 F100" has three words. A letter with
  // no number after it gives no word either, as the x in "M30 Gx" shows. "%msg [x]" counts as an
  // expression because of its bracket, although the same message without one does not.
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
  // Blanks inside a number are dropped, so "1 0" reads as 10 and not as two numbers.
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

  // A lone "%" has the kind of an expression but no text, and the table above expects
  // `has_expression` to be false for it.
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
  // The decoded text is one byte longer than the input, since E9 becomes C3 A9. The comment adds
  // no words, so only G1 and X2 remain.
  EXPECT_EQ(latin.text, "G1 X2 (caf\xC3\xA9)");
  EXPECT_EQ(latin.words.size(), 2u);

  // Reusing one value gives the same as a fresh parse.
  Parsed reused = Parsed::parse("G1 X[#1]");
  // The value held an expression line before, so `assign` has to clear the flag as well as refill
  // the lists. M6 is 60 in tenths.
  reused.assign("T3 M6");
  EXPECT_FALSE(reused.has_expression);
  EXPECT_EQ(reused.m, std::vector<std::int64_t>{60});
  EXPECT_TRUE(reused.has_m(60));
  EXPECT_FALSE(reused.has_g(0));
}

}  // namespace

namespace {

using job_library::schema::Xyz;
using job_library::text::MoveLines;
using job_library::text::Rewrite;

// Reads `line`, applies `edit` and returns the rendered result. The `Parsed` is a temporary that
// ends with the first statement; `Rewrite` holds its own strings, so editing afterwards is fine.
std::string edited(std::string_view line, auto&& edit) {
  Rewrite r(Parsed::parse(line));
  edit(r);
  return r.render();
}

TEST(LineRewriting, SetInsertsAxisWordsInAxisOrder) {
  struct Case {
    std::string_view line;
    char letter;
    double value;
    std::string_view want;
  };
  // With three decimals -0.0001 rounds to zero and is printed as "0", without a sign. Of two X
  // words only the last changes, so "X1 X2" becomes "X1 X3.142". When the axis words are out of
  // order, as in "Z1 X4", the new Y goes after the X. Untouched numbers keep their spelling
  // ("X1.50"), and a leading "/" survives while N10 and the comment go.
  const Case cases[] = {
      {"G1 X1 Z2", 'Y', 2.5, "G1 X1 Y2.5 Z2"},
      {"G1 Y5", 'X', 1, "G1 X1 Y5"},
      {"G1 F100", 'Z', -0.0001, "G1 F100 Z0"},
      {"G1 X1 X2", 'X', 3.14159, "G1 X1 X3.142"},
      {"G1 Z1 X4", 'Y', 7, "G1 Z1 X4 Y7"},
      {"G0 X1", 'F', 300, "G0 X1 F300"},
      {"N10 g1 x1.50 y2 (cut)", 'Y', 3, "G1 X1.50 Y3"},
      {"/G1 X1 (skip)", 'Y', 1, "/G1 X1 Y1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edited(c.line, [&](Rewrite& r) { r.set(c.letter, 3, c.value); }), c.want) << c.line;
}

TEST(LineRewriting, MotionRemovalAndChanged) {
  // The new word takes the place of the old motion word, so G90 stays in front of it. In the next
  // case no motion word exists and G1 goes before G90.
  EXPECT_EQ(edited("G90 G2 X1 Y1 I1 J0", [](Rewrite& r) { r.set_motion("G1"); }), "G90 G1 X1 Y1 I1 J0");
  EXPECT_EQ(edited("G90 X1", [](Rewrite& r) { r.set_motion("G1"); }), "G1 G90 X1");
  // "G01.0" is found by its value, not its spelling, and the replacement may be a code outside G0
  // to G3.
  EXPECT_EQ(edited("G01.0 X1", [](Rewrite& r) { r.set_motion("G38.2"); }), "G38.2 X1");
  // `remove` counts as a change only when it drops a word. Here R5 goes; the plain G1 line further
  // down has none of the letters and stays unchanged.
  Rewrite arc(Parsed::parse("G2 X1 Y1 R5"));
  arc.remove("IJKRP");
  EXPECT_TRUE(arc.changed());
  EXPECT_EQ(arc.render(), "G2 X1 Y1");
  Rewrite line(Parsed::parse("G1 X1"));
  line.remove("IJKRP");
  EXPECT_FALSE(line.changed());
}

TEST(LineRewriting, EncodeLikeTheSource) {
  // The lone E9 makes the source Latin-1, so é is written as one byte. The euro sign is U+20AC,
  // above 255, and becomes "?". With the UTF-8 source below, the same text passes through as it
  // is.
  EXPECT_EQ(job_library::text::encode_like("G1 (caf\xE9)", "caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 ?");
  EXPECT_EQ(job_library::text::encode_like("G1 (caf\xC3\xA9)", "caf\xC3\xA9 \xE2\x82\xAC"),
            "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(job_library::text::encode_like("\xFF", ""), "");
  EXPECT_EQ(job_library::text::prefixed("G1", "X1 Y2"), "G1 X1 Y2");
}

TEST(LineRewriting, MoveLinesAbsoluteRelativeAndInverseTime) {
  // `MoveLines` keeps only a pointer to the source line, so the `Parsed` must live until
  // `move_lines` has returned.
  const Parsed arc = Parsed::parse("G2 X10 Y0 I5 J0 (arc)");
  MoveLines spec;
  spec.source = &arc;
  spec.motion = "G1";
  spec.removed = "IJKRP";
  spec.prefix = "G1";
  spec.start = Xyz{0, 0, 1};
  spec.known = {true, true, true};
  const Xyz points[] = {{5, 5, 1}, {10, 0, 1}};
  // The first line has no Z because the source names none and the known start is already at Z1.
  // The second line is built from the prefix and names the three axes whether they change or not.
  // The arc words I5 and J0 are gone through `removed`.
  EXPECT_EQ(job_library::text::move_lines(spec, points),
            (std::vector<std::string>{"G1 X5 Y5", "G1 X10 Y0 Z1"}));

  // An unknown start names the axis even when it does not change.
  spec.known = {true, true, false};
  EXPECT_EQ(job_library::text::move_lines(spec, std::span(points, 1)),
            std::vector<std::string>{"G1 X5 Y5 Z1"});

  // Relative increments follow the printed targets and never drift.
  const Parsed rel = Parsed::parse("G1 X1");
  MoveLines r;
  r.source = &rel;
  r.prefix = "G1";
  r.relative = true;
  r.start = Xyz{0, 0, 0};
  r.known = {true, true, true};
  // The targets print as 0.333, 0.667 and 1, so the steps are 0.333, 0.334 and 0.333, which add up
  // to exactly 1. Rounding each third by itself would give 0.333 three times and end at 0.999.
  const Xyz thirds[] = {{1.0 / 3, 0, 0}, {2.0 / 3, 0, 0}, {1, 0, 0}};
  EXPECT_EQ(job_library::text::move_lines(r, thirds),
            (std::vector<std::string>{"G1 X0.333", "G1 X0.334 Y0 Z0", "G1 X0.333 Y0 Z0"}));

  // Inverse time: every segment gets F scaled by its share of the length; a
  // single point leaves F alone.
  const Parsed inv = Parsed::parse("G93 G1 X2 F10");
  MoveLines t;
  t.source = &inv;
  t.prefix = "G1";
  t.start = Xyz{0, 0, 0};
  t.known = {true, true, true};
  // An inverse-time F is one over the duration of the move, so a shorter piece needs a larger F.
  // The whole move is 2 long and each half is 1, which gives 10 * 2 / 1 = 20 on both lines and
  // keeps the total time.
  t.feed = 10;
  const Xyz halves[] = {{1, 0, 0}, {2, 0, 0}};
  EXPECT_EQ(job_library::text::move_lines(t, halves),
            (std::vector<std::string>{"G93 G1 X1 F20", "G1 X2 Y0 Z0 F20"}));
  // The span starts at the second point, so the one line goes straight to X2 and covers the whole
  // length, with F still 10.
  EXPECT_EQ(job_library::text::move_lines(t, std::span(halves + 1, 1)),
            std::vector<std::string>{"G93 G1 X2 F10"});
  // No points give no lines, not even the source line.
  EXPECT_TRUE(job_library::text::move_lines(t, {}).empty());
}

}  // namespace

namespace {

TEST(ParsedLine, PlainLinesReadLikeTheFullReading) {
  const char* lines[] = {
      "G1 X1.5 Y-2 F300", "N10 G0 X0", "N1 N2 X3", "g1x1.0y.5", "X 1 0 Y - 2", "G1 X+-1 Y1.2.3 Z- W.",
      "M3 S12000", "T1M6", "G38.2 Z-5", "XY1", "X1e3", "G1 X99999999999999999999999999 Y1e",
      "  G0  X1  ", "", "G", "X-.5", "X5.", "G92.1", "N", "M30",
  };
  // Each of these lines is plain, even the empty one and those with malformed numbers, so
  // `plain_words` must accept it and agree with the general functions on what it holds.
  for (const char* l : lines) {
    std::vector<job_library::text::Token> tokens;
    std::vector<job_library::text::Word> words;
    std::vector<std::int64_t> g, m;
    ASSERT_TRUE(job_library::text::plain_words(l, &tokens, words, g, m)) << l;
    const auto full = cnc_gcode::gcode::tokens(cnc_gcode::gcode::strip_comments(l));
    EXPECT_EQ(tokens, full) << l;
    EXPECT_EQ(words, cnc_gcode::gcode::words_of(full)) << l;
    EXPECT_EQ(g, cnc_gcode::gcode::codes_of(words, 'G')) << l;
    EXPECT_EQ(m, cnc_gcode::gcode::codes_of(words, 'M')) << l;
  }
  // Numbers of every length read to the same bits as the full reading.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20000; ++i) {
    std::string number = rng() % 3 == 0 ? "-" : "";
    // One to 20 digits go beyond what a double holds exactly, and 20 digits can exceed 64 bits.
    // `point` runs from 0 to `digits`: 0 gives a number like ".123", and `digits` is never reached
    // by the loop, so the number has no point.
    const int digits = 1 + static_cast<int>(rng() % 20);
    const int point = static_cast<int>(rng() % static_cast<std::uint64_t>(digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point) number += '.';
      number += static_cast<char>('0' + rng() % 10);
    }
    const std::string line = "X" + number;
    std::vector<job_library::text::Word> words;
    std::vector<std::int64_t> g, m;
    // A null token pointer asks for words and codes only. The full reading can take the line
    // directly, as it has no comment and no outer blanks.
    ASSERT_TRUE(job_library::text::plain_words(line, nullptr, words, g, m));
    const auto full = cnc_gcode::gcode::tokens(line);
    ASSERT_EQ(words.size(), 1u);
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(words[0].value.has_value(), full[0].value.has_value()) << line;
    if (words[0].value) {
      // The bits are compared because `==` takes 0 and -0 as equal, while a number such as "-0"
      // must keep its sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*words[0].value), std::bit_cast<std::uint64_t>(*full[0].value)) << line;
    }
  }
  // Whole lines of the plain characters in any order read like the full
  // reading, and `assign_words` gives `assign` less the tokens.
  {
    // The digits are repeated so that more than half of the characters drawn are digits (31 of 54)
    // and longer numbers turn up among the letters, signs and blanks.
    static constexpr std::string_view alphabet = "GgMmNnXYZFSTxyzIJK0123456789012345678901234567890.+- \t";
    std::mt19937_64 lines_rng(11);
    // These two values live through all the rounds, so each line is read over the remains of the
    // one before.
    Parsed full_parsed;
    Parsed words_parsed;
    for (int i = 0; i < 50000; ++i) {
      std::string line;
      // Lengths run from 0 to 39, so empty lines occur too.
      const std::size_t length = lines_rng() % 40;
      for (std::size_t k = 0; k < length; ++k) line += alphabet[lines_rng() % alphabet.size()];
      std::vector<job_library::text::Token> tokens;
      std::vector<job_library::text::Word> line_words;
      std::vector<std::int64_t> line_g, line_m;
      ASSERT_TRUE(job_library::text::plain_words(line, &tokens, line_words, line_g, line_m)) << line;
      const auto full = cnc_gcode::gcode::tokens(cnc_gcode::gcode::strip_comments(line));
      ASSERT_EQ(tokens.size(), full.size()) << line;
      for (std::size_t k = 0; k < full.size(); ++k) {
        ASSERT_EQ(tokens[k].letter, full[k].letter) << line;
        ASSERT_EQ(tokens[k].text, full[k].text) << line;
        ASSERT_EQ(tokens[k].value.has_value(), full[k].value.has_value()) << line;
        if (full[k].value) {
          ASSERT_EQ(std::bit_cast<std::uint64_t>(*tokens[k].value), std::bit_cast<std::uint64_t>(*full[k].value))
              << line;
        }
      }
      ASSERT_EQ(line_words, cnc_gcode::gcode::words_of(full)) << line;
      ASSERT_EQ(line_g, cnc_gcode::gcode::codes_of(line_words, 'G')) << line;
      ASSERT_EQ(line_m, cnc_gcode::gcode::codes_of(line_words, 'M')) << line;
      full_parsed.assign(line);
      words_parsed.assign_words(line);
      ASSERT_EQ(words_parsed.text, full_parsed.text) << line;
      ASSERT_EQ(words_parsed.code, full_parsed.code) << line;
      ASSERT_EQ(words_parsed.words, full_parsed.words) << line;
      ASSERT_EQ(words_parsed.g, full_parsed.g) << line;
      ASSERT_EQ(words_parsed.m, full_parsed.m) << line;
      ASSERT_TRUE(words_parsed.tokens.empty());
    }
    // Lines off the plain path too.
    for (const char* l : {"G1 X1 (c)", "G1 X[1]", "%msg hi", "%x=1", "/G1 X1", "$H", "G1\xC3\xA9 X2", "\xB0 X1"}) {
      // The order mixes the kinds of line: "/G1 X1" follows "%x=1", so a `%` form or expression
      // flag left standing in only one of the two values would make them differ.
      full_parsed.assign(l);
      words_parsed.assign_words(l);
      EXPECT_EQ(words_parsed.text, full_parsed.text) << l;
      EXPECT_EQ(words_parsed.code, full_parsed.code) << l;
      EXPECT_EQ(words_parsed.builtin, full_parsed.builtin) << l;
      EXPECT_EQ(words_parsed.has_expression, full_parsed.has_expression) << l;
      EXPECT_EQ(words_parsed.words, full_parsed.words) << l;
      EXPECT_EQ(words_parsed.g, full_parsed.g) << l;
      EXPECT_TRUE(words_parsed.tokens.empty()) << l;
    }
  }
  std::vector<job_library::text::Word> words;
  std::vector<std::int64_t> g, m;
  // Each line holds at least one character outside the plain set, such as "*", "$", ";" or the
  // bytes of é, so the fast reading must decline it.
  for (const char* l : {"G1 X1 (c)", "G1 X[1]", "%", "/G1 X1", "G1 X1;", "$H", "G1 X1*12", "G1\xC3\xA9"})
    EXPECT_FALSE(job_library::text::plain_words(l, nullptr, words, g, m)) << l;
}

}  // namespace

namespace {

namespace gc = cnc_gcode::gcode;

// A line as the general functions read it, one after the other: what every
// faster way of `Parsed` must give, to the bit.
Parsed general_reading(std::string_view bytes) {
  Parsed p;
  p.text = gc::decode(bytes);
  // The `%` form is taken from the text before comments are stripped. "(c) %msg hi" therefore has
  // none, although its code begins with "%".
  p.builtin = gc::builtin(cnc_gcode::text::trim(p.text));
  p.code = gc::strip_comments(p.text);
  // The bracket test comes before the `%` test, so a message with a bracket in it is an expression
  // too. Both early returns leave the tokens, words and codes empty.
  if (p.code.find('[') != std::string::npos) {
    p.has_expression = true;
    return p;
  }
  if (p.builtin) {
    p.has_expression = p.builtin->kind == Builtin::Kind::Expression && !p.builtin->text.empty();
    return p;
  }
  p.tokens = gc::tokens(p.code);
  p.words = gc::words_of(p.tokens);
  p.g = gc::codes_of(p.words, 'G');
  p.m = gc::codes_of(p.words, 'M');
  return p;
}

// Text of the bit pattern, so that 0 and -0 differ. A missing value gives "none", which no number
// can give.
std::string bit_text(const std::optional<double>& v) {
  return v ? std::to_string(std::bit_cast<std::uint64_t>(*v)) : std::string("none");
}

// `got` is `want` in every member, values compared by their bits; without
// the tokens when `with_tokens` is false, where they must be empty.
void expect_same_parsed(const Parsed& got, const Parsed& want, bool with_tokens, std::string_view line) {
  ASSERT_EQ(got.text, want.text) << line;
  ASSERT_EQ(got.builtin, want.builtin) << line;
  ASSERT_EQ(got.code, want.code) << line;
  ASSERT_EQ(got.has_expression, want.has_expression) << line;
  if (with_tokens) {
    // A failed ASSERT leaves this function at once, so comparing the sizes first keeps the loop
    // from indexing past the end of `got`.
    ASSERT_EQ(got.tokens.size(), want.tokens.size()) << line;
    for (std::size_t k = 0; k < want.tokens.size(); ++k) {
      ASSERT_EQ(got.tokens[k].letter, want.tokens[k].letter) << line;
      ASSERT_EQ(got.tokens[k].text, want.tokens[k].text) << line;
      ASSERT_EQ(bit_text(got.tokens[k].value), bit_text(want.tokens[k].value)) << line << " token " << k;
    }
  } else {
    ASSERT_TRUE(got.tokens.empty()) << line;
  }
  ASSERT_EQ(got.words.size(), want.words.size()) << line;
  for (std::size_t k = 0; k < want.words.size(); ++k) {
    ASSERT_EQ(got.words[k].letter, want.words[k].letter) << line;
    ASSERT_EQ(bit_text(got.words[k].value), bit_text(want.words[k].value)) << line << " word " << k;
  }
  ASSERT_EQ(got.g, want.g) << line;
  ASSERT_EQ(got.m, want.m) << line;
}

// One line read fresh, into a value that held another line, and without
// tokens, each like the general reading.
void expect_reads_like_general(std::string_view line, Parsed& reused) {
  const Parsed want = general_reading(line);
  expect_same_parsed(Parsed::parse(line), want, true, line);
  reused.assign(line);
  expect_same_parsed(reused, want, true, line);
  // `assign` has just filled the tokens of this same line, so `assign_words` must empty them and
  // not merely leave them alone.
  reused.assign_words(line);
  expect_same_parsed(reused, want, false, line);
}

TEST(ParsedLine, CommentedLinesReadLikeTheGeneralFunctions) {
  // The strings with a zero byte are given their length, 9, because a plain literal would end at
  // that byte. The long lines put the text before the comment on both sides of 256 bytes: "G1 X"
  // with 250 digits stays below, 254 blanks and "X1" make exactly 256, and 260 digits go above.
  const std::string cases[] = {
      // Comments of both kinds around plain code.
      "G1 X1 (c)", "(c) G1 X1", "G1 (c) X1", "(only a comment)", "()", "(", ")", ";", "; all comment",
      "G1 Z-0.5 F300 ; plunge", "G1 X1;Y2", "N10 G1 X1 (c) Y2 ; d (e) F3", "  (c)  G0 X1  ", "\t; c",
      // Nested, unclosed and stray parentheses; a `;` inside parentheses.
      "G1 (a (b) c) X1", "G1 X1 (unclosed", "G1 X1) Y2", "G1 X1 ((a) Y2", "G1 (a;b) X1", "G1 )) X1 (",
      // A comment joining the two halves of a word or a number.
      "X1(c)2", "G(c)1 X(c)-(c).5", "X1 (c) .5", "N(c)5 X1", "X1(c)(d)2.2.3",
      // Odd numbers on either side.
      "G1 X1. Y.5 Z-0 (c)", "G1 X+-1 Y1.2.3 Z- W. (c)", "X123456789012345678901 (c)", "X-.0000000000000001 (c)",
      "X1e3 (c)", "G38.2 Z-5 (probe)", "M30 ;end", "T1 M6 (6 mm end mill)", "M8 (coolant on)",
      // Bytes that keep a line off the fast reading: outside the comments, or
      // making its text Latin-1.
      "G1 X1 (caf\xC3\xA9)", "G1 X1 (caf\xE9)", "G1 X1 ; caf\xE9", "G1\xC3\xA9 X1 (c)", "\xB0 X1 (c)",
      "%msg hi (c)", "(c) %msg hi", "G1 X[1] (c)", "(c) X[#1]", "/G1 X1 (c)", "$H (c)", "G1 X1*12 (c)",
      "G1 X1 (c)\r", "G1 X1\r (c)", "G1 X1\v(c)", std::string("G1 X1 (\0)", 9), std::string("G1\0X1 (c)", 9),
      "\xC2\xA0G1 X1 (c)", "(c)\xE3\x80\x80%x=1", "G1 X1 (\xE3\x80\x80)", "G1 X1 {c} (d)", "G1 X1 (c) $",
      // Long lines: long comments around short code, and code over 256 bytes.
      "G1 X1 (" + std::string(400, 'c') + ")", std::string(300, ' ') + "(c) X1", "(" + std::string(255, 'c') + ") G1",
      "G1 X" + std::string(250, '1') + " (c)", "G1 X" + std::string(260, '1') + " (c)",
      std::string(254, ' ') + "X1(c)", std::string(253, ' ') + "X12(c)", std::string(256, '1') + "(c)",
  };
  // Starts from a line with many words, G and M codes, so the first short cases must shrink the
  // lists.
  Parsed reused = Parsed::parse("G2 X9 Y9 I1 J1 F100 S2 M3 M8 (held before)");
  for (const auto& line : cases) expect_reads_like_general(line, reused);
}

// Random lines of plain characters, comment characters and a few others,
// and random programs' lines with comments, read like the general functions.
TEST(ParsedLine, RandomCommentedLinesReadLikeTheGeneralFunctions) {
  // There are four "(" to three ")", so unclosed and nested comments are frequent. The pieces in
  // `rare` replace about one character in forty.
  static constexpr std::string_view alphabet = "GgMmNXYZFSx0123456789012345678901234.+- \t(((()));;";
  static constexpr std::string_view rare[] = {"\xC3\xA9", "\xE9", "%", "[", "$", "/", "\r", "\xC2\xA0", "*", "{"};
  static constexpr std::string_view letters = "GGMNXYZFIJ";
  std::mt19937_64 rng(41);
  Parsed reused;
  for (int i = 0; i < 40000; ++i) {
    std::string line;
    // Even rounds draw loose characters, which mostly give malformed lines. Odd rounds build one
    // to seven well-formed words, so that ordinary program lines with comments are covered as
    // well.
    if (i % 2 == 0) {
      const std::size_t length = rng() % 80;
      for (std::size_t k = 0; k < length; ++k) {
        if (rng() % 40 == 0)
          line += rare[rng() % std::size(rare)];
        else
          line += alphabet[rng() % alphabet.size()];
      }
    } else {
      const std::size_t count = 1 + rng() % 7;
      for (std::size_t w = 0; w < count; ++w) {
        if (w) line += ' ';
        line += letters[rng() % letters.size()];
        if (rng() % 3 == 0) line += '-';
        line += std::to_string(rng() % 1000);
        if (rng() % 2) line += '.' + std::to_string(rng() % 10000);
        // Up to two further "(" follow the c but only one ")", so some of these comments are left
        // unbalanced in the middle of the line.
        if (rng() % 6 == 0) line += " (c" + std::string(rng() % 3, '(') + ")";
      }
      if (rng() % 3 == 0) line += rng() % 2 ? " ; tail" : " (tail)";
      if (rng() % 50 == 0) line += rare[rng() % std::size(rare)];
    }
    expect_reads_like_general(line, reused);
  }
}

}  // namespace
