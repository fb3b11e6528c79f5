// Any bytes at all go through every function of the library without a crash,
// a hang or unbounded growth; run under the sanitizers this also checks every
// access. Besides surviving, the results keep the shapes their callers rely on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cnc-gcode/arc.hpp"
#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/line.hpp"
#include "cnc-gcode/modes.hpp"

namespace gcode = cnc_gcode::gcode;
namespace js = cnc_gcode::js;
namespace grbl = cnc_gcode::grbl;
using namespace cnc_gcode::modes;
using cnc_gcode::arc::Arc;
using cnc_gcode::arc::ArcWords;

namespace {

// Takes its own copy and erases in place, so two texts that differ only in their parentheses
// compare equal.
std::string without_parens(std::string s) {
  std::erase_if(s, [](char c) { return c == '(' || c == ')'; });
  return s;
}

// Later words win, but a word without a value does not clear an earlier one: `X1 X2 X` gives 2.
// Empty when no such word has a value.
std::optional<double> last(std::span<const gcode::Word> words, char letter) {
  std::optional<double> v;
  for (const auto& w : words) {
    if (w.letter == letter && w.value) v = w.value;
  }
  return v;
}

// One line through the whole library, as job processing and the controller
// read it, checking what each stage promises.
struct Pipeline {
  // The state carries over from one `run` to the next, so a mode, feed or position set by one line
  // is in force for the lines after it.
  Modes modes;
  Frames frames;
  Point machine;
  double feed = 0;
  std::vector<gcode::Token> toks;
  std::vector<gcode::Word> words;
  Commands commands;

  // Must return void, since the ASSERT macros leave the function with a bare return. A failure
  // therefore ends only this line's run, and the caller has to check for it.
  void run(std::string_view bytes) {
    const std::string text = gcode::decode(bytes);
    ASSERT_TRUE(gcode::is_utf8(text));
    if (gcode::is_utf8(bytes)) {
      ASSERT_EQ(text, bytes);
    } else {
      // Bytes that are not valid UTF-8 grow by one for each byte from 0x80 up: `X\xFF`, two bytes,
      // decodes to three.
      ASSERT_EQ(text.size(), bytes.size() + std::count_if(bytes.begin(), bytes.end(), [](char c) {
                               return static_cast<unsigned char>(c) >= 0x80;
                             }));
    }

    if (const auto b = gcode::builtin(text); b && b->kind == gcode::Builtin::Kind::Wait) {
      const std::string dwell = gcode::wait_dwell(b->text);
      ASSERT_EQ(dwell.rfind("G4 P", 0), 0u);
    }
    // Unlike the call above, this one takes any text, so even a line that is no wait has to give a
    // well-formed dwell.
    const std::string dwell = gcode::wait_dwell(text);
    ASSERT_EQ(dwell.rfind("G4 P", 0), 0u) << dwell;

    const std::string m6 = gcode::comment_out_m6(text);
    // Only parentheses may be added. They are dropped from both sides because the text may already
    // hold some of its own.
    ASSERT_EQ(without_parens(m6), without_parens(text));

    const std::string code = gcode::strip_comments(text);
    ASSERT_EQ(code.find_first_of("();"), std::string::npos);
    ASSERT_LE(code.size(), text.size());

    gcode::tokens(code, toks);
    for (const auto& t : toks) {
      ASSERT_TRUE(t.letter >= 'A' && t.letter <= 'Z');
      ASSERT_FALSE(t.text.empty());
      ASSERT_EQ(t.text.find_first_not_of("0123456789+-."), std::string::npos);
      // Infinity is allowed here, since a long enough run of digits overflows to it; only NaN is
      // ruled out.
      if (t.value) {
        ASSERT_FALSE(std::isnan(*t.value));
      }
    }
    gcode::words_of(toks, words);
    commands.assign(words);

    // Checked against the modes and feed left by the earlier lines, so it has to come before
    // `modes.apply` and the update of `feed`. A refused line is still applied below, which takes
    // the later stages through such input as well.
    const auto refused = grbl::refusal(code, words, modes, feed);
    static const std::set<int> known = {1, 2, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31, 36, 37};
    if (refused) {
      ASSERT_TRUE(known.count(*refused)) << int(*refused);
    }

    const Modes before = modes;
    modes.apply(words);
    // Sees the modes as this line has just set them, but the machine position from before its
    // move.
    frames.apply(words, commands, modes, machine);
    (void)commands.axis_words();
    (void)commands.ends_program();
    (void)modes.motion.word();
    ASSERT_LE(modes.work_offset_index(), 5u);
    if (const auto f = last(words, 'F')) feed = *f;

    Point target = machine;
    // An axis without a word keeps its position. With inches and relative both on, `X2` from 10
    // gives 10 + 2 * 25.4 = 60.8.
    const double scale = modes.inches ? 25.4 : 1;
    if (const auto x = last(words, 'X')) target.x = modes.relative ? target.x + *x * scale : *x * scale;
    if (const auto y = last(words, 'Y')) target.y = modes.relative ? target.y + *y * scale : *y * scale;
    if (const auto z = last(words, 'Z')) target.z = modes.relative ? target.z + *z * scale : *z * scale;

    const auto kind = modes.motion.kind;
    if (kind == Motion::Kind::Clockwise || kind == Motion::Kind::CounterClockwise) {
      ArcWords aw;
      aw.clockwise = kind == Motion::Kind::Clockwise;
      aw.offsets = {last(words, 'I'), last(words, 'J'), last(words, 'K')};
      aw.radius = last(words, 'R');
      aw.axes = {last(words, 'X').has_value(), last(words, 'Y').has_value(),
                 last(words, 'Z').has_value()};
      if (const auto arc = Arc::make(modes.plane, false, machine, target, aw)) {
        // Every comparison with NaN is false, so a NaN travel would fail both checks. The travel
        // is signed, hence the absolute value, and it is at most one full turn with a little room
        // for rounding.
        if (!std::isnan(arc->travel)) {
          ASSERT_GT(std::fabs(arc->travel), 0);
          ASSERT_LE(std::fabs(arc->travel), 2 * std::numbers::pi + 1e-6);
        }
        const auto n = arc->segments(0.01, 1.0);
        ASSERT_LE(n, 1'000'000u);
        (void)arc->extents();
        (void)arc->point(n / 2, n);
        // Compared exactly: the last point has to be the target itself, not one computed close to
        // it, or errors would build up from arc to arc.
        ASSERT_EQ(arc->point(n, n), target);
      }
    }
    (void)before;
    machine = target;
    // Keep the position finite so later lines stay meaningful.
    if (!std::isfinite(machine.x) || !std::isfinite(machine.y) || !std::isfinite(machine.z)) machine = {};
  }
};

std::string random_line(std::mt19937_64& rng) {
  static const std::vector<std::string> fragments = {
      "G", "g", "M", "m", "X", "Y", "Z", "I", "J", "K", "R", "F", "S", "T", "P", "L", "N", "A",
      "0", "1", "2", "3", "38.2", "59.1", "92.1", "10", "20", "90", "91", "6", "06", "000",
      "-", "+", ".", "..", "(", ")", ";", "$", "$$", "%", "{", "}", "*", "/", "#", "=", "_",
      " ", "\t", "\r", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2", "\xE2\x80", "\xFF",
      "\x80", "\xC3\xA9", "\0", "%msg", "%wait", "e", "E", "x", "99999999999999999999999",
      "0.0000000000001", "1e400"};
  std::string line;
  // From 0 to 23 pieces, so empty lines occur too.
  const std::size_t n = rng() % 24;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 8 == 0) {
      // One piece in eight is a single byte of any value, which also breaks up the multi-byte
      // characters among the fragments.
      line += static_cast<char>(rng() & 0xFF);
    } else {
      line += fragments[rng() % fragments.size()];
    }
  }
  return line;
}

TEST(Robustness, RandomBytesThroughEveryStage) {
  // A fixed seed, and plain remainders instead of library distributions, give the same lines on
  // each run, so the index printed on failure finds the line again.
  std::mt19937_64 rng(7);
  Pipeline p;
  for (int i = 0; i < 60'000; ++i) {
    const std::string line = random_line(rng);
    // Stops at the first failing line; without it the loop would go on with the state that line
    // left half updated.
    ASSERT_NO_FATAL_FAILURE(p.run(line)) << i;
  }
  // Plain random bytes too.
  for (int i = 0; i < 20'000; ++i) {
    std::string line(rng() % 64, '\0');
    for (char& c : line) c = static_cast<char>(rng() & 0xFF);
    ASSERT_NO_FATAL_FAILURE(p.run(line)) << i;
  }
}

TEST(Robustness, VeryLongLinesAndDeepParentheses) {
  constexpr std::size_t mb = 1 << 20;
  // Sizes at which recursion for each parenthesis, or work that grows with the square of the
  // length, would show as a stack overflow or a hang.
  const std::vector<std::string> lines = {
      std::string(mb, '('),
      std::string(mb, ')'),
      std::string(mb, '(') + "G1 X1" + std::string(mb, ')') + "G0 X2",
      "X" + std::string(mb, '9'),
      "G1 X1." + std::string(mb, '0') + "1 F100",
      "X-0." + std::string(mb, '0') + "1",
      "M" + std::string(mb, '0'),
      "M" + std::string(mb, '0') + "6",
      std::string(mb, ' ') + "G0" + std::string(mb, ' ') + "X1",
      [] {
        std::string s;
        for (int i = 0; i < 200'000; ++i) s += "\xE3\x80\x80X";
        return s;
      }(),
      [] {
        std::string s;
        // Many tool changes on one line, each directly followed by another letter, so the text is
        // edited in 200,000 places.
        for (int i = 0; i < 200'000; ++i) s += "M6T";
        return s;
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 200'000; ++i) s += "G1 X1 ";
        return s;
      }(),
      "%wait " + std::string(mb, '7'),
      "%msg " + std::string(mb, 'a'),
      std::string(mb, '$'),
      std::string(mb, '*') + "1",
      std::string(mb, '\xFF'),
  };
  Pipeline p;
  for (const auto& line : lines) {
    // Only the first 16 bytes are printed, as the lines run to megabytes.
    ASSERT_NO_FATAL_FAILURE(p.run(line)) << line.substr(0, 16);
  }
  // Numbers of any length read and print without fault.
  EXPECT_EQ(js::parse_number(std::string(mb, '9')), std::numeric_limits<double>::infinity());
  // The whole run would overflow a double, yet the dwell stays finite: the value expected is that
  // of 308 sevens, the longest run of them that fits.
  EXPECT_EQ(gcode::wait_dwell(std::string(mb, '7')), "G4 P7.777777777777778e+307");
  // The `G1` lies inside the nesting and goes with it; the space before `G0` is trimmed.
  EXPECT_EQ(gcode::strip_comments(std::string(mb, '(') + "G1" + std::string(mb, ')') + " G0"), "G0");
}

}  // namespace
