/*
 * Runs single lines through the refusal check and compares the error number with one written out
 * by hand. A helper strips the comments, splits the line into words and passes both on with a feed
 * and a modal state, so a case needs little more than its text. The rows are independent: no mode
 * or feed carries over from one to the next. A second test passes words directly, to show that
 * they are judged apart from the text and that the caller's state stays as it was.
 */
#include "cnc-gcode/grbl_refusal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gcode = cnc_gcode::gcode;
namespace grbl = cnc_gcode::grbl;
using cnc_gcode::modes::Modes;
using cnc_gcode::modes::Motion;

namespace {

// The text and the words must come from the same stripped line, because the check reads both. The
// temporary word list lives until the call returns, and the result is a plain number that refers
// to neither.
std::optional<std::uint8_t> check(std::string_view line, double feed, const Modes& before = {}) {
  const std::string code = gcode::strip_comments(line);
  return grbl::refusal(code, gcode::words_of(gcode::tokens(code)), before, feed);
}

// Motion stays at its default here, so the rows that use this state name G1 themselves.
Modes inverse_time() {
  Modes m;
  m.inverse_time = true;
  return m;
}

// The 10 is G1 in tenths, as 800 is G80 in off().
Modes linear() {
  Modes m;
  m.motion = {Motion::Kind::Linear, 10};
  return m;
}

Modes off() {
  Modes m;
  m.motion = {Motion::Kind::Off, 800};
  return m;
}

// Several rows break two rules at once and so fix which one wins: "G0 G1 X1" gives 24 and not 21,
// and "G2 X1 R1" without a feed gives 22.
TEST(Refusal, MatchesTheControllerOnEachCheck) {
  struct Case {
    std::string line;
    double feed;
    Modes before;
    // An int, not the byte that refusal returns, so that a failure prints a number and not a
    // character.
    std::optional<int> want;
  };
  const std::vector<Case> cases = {
      // Feed rate.
      {"G1 X10", 0, {}, 22},
      {"G1 X10 F100", 0, {}, std::nullopt},
      {"G1 X10 F0", 500, {}, 22},
      {"G1 X10", 500, {}, std::nullopt},
      {"X10", 0, linear(), 22},
      {"X10", 0, {}, std::nullopt},  // rapid needs no feed
      {"G93 G1 X1", 500, {}, 22},
      {"G93 G1 X1 F2", 0, {}, std::nullopt},
      {"G94 G1 X1", 500, inverse_time(), 22},  // the feed in force was inverse time
      {"G94 G1 X1 F100", 0, inverse_time(), std::nullopt},
      {"G38.2 Z-5", 0, {}, 22},
      // Axis commands and modal groups.
      {"G0 G1 X1", 100, {}, 24},
      {"G17 G18", 0, {}, 21},
      {"G10 L2 P1 G92 X0", 0, {}, 24},
      {"G28 G92 X0", 0, {}, 24},
      {"G43.1 G1 Z1", 100, {}, 24},
      {"G4 P1 G53 G0 X1", 0, {}, 21},
      {"G20 G21", 0, {}, 21},
      {"G54 G55", 0, {}, 21},
      {"G93 G94", 0, {}, 21},
      {"G80 G0", 0, {}, 21},
      // Arcs: the geometry is not checked here.
      {"G2 X10 I5", 100, {}, std::nullopt},
      {"G1 X10 I5", 100, {}, 36},
      {"G3 R5", 100, {}, 26},
      {"G2 X1 R1", 0, {}, 22},
      {"G0 X1 R1", 0, {}, 36},
      // G10.
      {"G10 L2 P1 X0", 0, {}, std::nullopt},
      {"G10 L20 P0 X0", 0, {}, std::nullopt},
      {"G10 L2 P7 X0", 0, {}, 29},
      {"G10 L2 P1.5 X0", 0, {}, 29},
      {"G10 L2 P-1 X0", 0, {}, 29},
      {"G10 L3 P1 X0", 0, {}, 20},
      {"G10 L2 X0", 0, {}, 28},
      {"G10 P1 X0", 0, {}, 28},
      {"G10 L20 P1", 0, {}, 26},
      // Non-modal axis commands.
      {"G92", 0, {}, 26},
      {"G92 X0", 0, {}, std::nullopt},
      {"G28", 0, {}, std::nullopt},
      {"G30 Z10", 0, {}, std::nullopt},
      {"G4 P0.5", 0, {}, std::nullopt},
      {"G4", 0, {}, 28},
      {"G1 X1 P1 F100", 0, {}, 36},
      {"G0 X1 L2", 0, {}, 36},
      {"G80 X1", 0, {}, 31},
      {"X1", 0, off(), 31},
      {"G53 G2 X1", 100, {}, 30},
      {"G53 X1", 100, linear(), std::nullopt},
      {"G53 X1", 0, linear(), 22},
      {"G53 G0 X1", 0, {}, std::nullopt},
      {"G43.1 Z1", 0, {}, std::nullopt},
      {"G43.1 X1", 0, {}, 37},
      {"G49", 0, {}, std::nullopt},
      // Codes.
      {"M3 M5", 0, {}, 21},
      {"M3 M8", 0, {}, std::nullopt},
      {"M7 M9", 0, {}, 21},
      {"M0 M30", 0, {}, 21},
      {"M6 T1", 0, {}, std::nullopt},
      {"M6 M6 M3", 0, {}, std::nullopt},
      {"M62", 0, {}, 20},
      {"M3.5", 0, {}, 23},
      {"G1.5 X1", 100, {}, 23},
      {"G92.2", 0, {}, 23},
      {"G59.1", 0, {}, 23},
      {"G41", 0, {}, 20},
      {"G43", 0, {}, 20},
      {"G38.1 Z1", 0, {}, 20},
      {"G91.1", 0, {}, std::nullopt},
      {"G61 G40 G17 G21 G90 G94 G54", 0, {}, std::nullopt},
      {"A10", 0, {}, 20},
      {"X1 X2", 0, {}, 25},
      {"S100 S200", 0, {}, 25},
      {"N5 N6", 0, {}, std::nullopt},  // the first N is the line number
      // Text.
      {"x1.2.3", 0, {}, 1},
      {"X1-2", 0, {}, 1},
      {"X", 0, {}, 2},
      {"X-", 0, {}, 2},
      {"X.", 0, {}, 2},
      {"G1 X", 100, {}, 2},
      {"XY1", 0, {}, 2},
      {"1 X2", 0, {}, 1},
      {"G1 #1", 100, {}, 1},
      {"G1 X1 F100 %", 0, {}, 1},
      {"", 0, {}, std::nullopt},
      {"G 1 X 1 0 F 10 0", 0, {}, std::nullopt},
      {"/G0 X1", 0, {}, std::nullopt},
      {"G0 X-.5 Y+1.", 0, {}, std::nullopt},
      {"G0 X1 (note) ; more", 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = check(c.line, c.feed, c.before);
    // Whether there is an error is compared first, and the numbers only when both sides have one.
    // The -1 stands for an accepted line in the message and also widens the byte to int.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.line << " gave " << (got ? *got : -1);
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}

TEST(Refusal, WordWithoutValueAndUnchangedState) {
  // The caller's words decide the word checks, even when the text passes.
  const std::vector<gcode::Word> words = {{'G', 1.0}, {'X', std::nullopt}};
  // With a value for X this line would pass, since a feed is in force; the missing value alone
  // gives 2.
  EXPECT_EQ(grbl::refusal("G1 X1", words, {}, 100), 2);
  Modes before = linear();
  const Modes copy = before;
  const auto w = gcode::words_of(gcode::tokens("G91 G2 X1 I1"));
  // G91 and G2 both change modes and the line is accepted, so the checks run to their end before
  // the state is compared with its copy.
  EXPECT_EQ(grbl::refusal("G91 G2 X1 I1", w, before, 100), std::nullopt);
  EXPECT_EQ(before, copy);
}

}  // namespace
