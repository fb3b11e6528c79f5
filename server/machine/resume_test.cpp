// The resume preamble: the state the skipped lines leave, the lines that
// restore it, and that Grbl accepts every one of them.

#include "server/machine/resume.hpp"

#include <gtest/gtest.h>

#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/line.hpp"
#include "cnc-gcode/modes.hpp"

namespace machine::resume {
namespace {

// Holds what the skipped lines alone leave. Warnings that preamble() adds are not collected here
// but passed to it in a separate vector.
struct Read {
  ModalState state;
  std::vector<Warning> warnings;
};

// Starts from a default ModalState, so a test sees only the modes its own lines set. State and
// warnings build up from line to line, which makes the order of the lines matter.
Read read(std::initializer_list<const char*> lines) {
  Read r;
  for (const char* l : lines) apply(words(l), r.state, r.warnings);
  return r;
}

// Every line must pass the Grbl refusal check in the modal state the lines
// before it leave.
void expect_accepted(const std::vector<std::string>& lines) {
  // Both carry over from line to line. The feed starts at 0, so a preamble that cuts before any F
  // word is checked with no feed behind it.
  cnc_gcode::modes::Modes modes;
  double feed = 0;
  for (const auto& line : lines) {
    const auto code = cnc_gcode::gcode::strip_comments(line);
    const auto words = cnc_gcode::gcode::words_of(cnc_gcode::gcode::tokens(code));
    // The line's own F word reaches the check through `words`. `feed` still holds an earlier
    // line's value here and is updated only afterwards, for the next line.
    auto refused = cnc_gcode::grbl::refusal(code, words, modes, feed);
    EXPECT_FALSE(refused) << line << " refused with error " << int(refused.value_or(0));
    modes.apply(words);
    for (const auto& w : words)
      if (w.letter == 'F' && w.value) feed = *w.value;
  }
}

using Lines = std::vector<std::string>;

TEST(Resume, TheExamplePreambleEndsInTheProgramsMotionMode) {
  auto r = read({"G21 G90 G54", "M3 S12000", "G0 X10 Y20", "G1 Z-1 F300"});
  // The tool lifts to Z5, crosses to X10 Y20, starts the spindle, waits 2 seconds and only then
  // feeds down to Z-1. Units, plane and distance mode come before the first move because its
  // numbers are read under them.
  auto lines = preamble(r.state, 5.0, 5, Options{std::nullopt, std::nullopt, 2});
  EXPECT_EQ(lines, (Lines{"(Vantrel: resume from line 5)", "G21", "G17", "G94", "G90", "G54", "G0 Z5", "G0 X10 Y20",
                          "S12000 M3", "G4 P2", "G1 Z-1 F300", "G1 F300", "F300"}));
  EXPECT_TRUE(r.warnings.empty());
  expect_accepted(lines);
}

TEST(Resume, StoppedStates) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> program;
    std::optional<double> safe_z;
    Options options;
    Lines expected;
    const char* warning = "";  // the one warning the preamble adds, if any
  };
  // In the first case G91 G2 X1 Y0 starts from X1 Y2, so the preamble goes to X2 Y2. Machine Z is
  // in mm, hence G21 before G53 G0 Z-2 and G20 after it. G93 and G91 come last, since the
  // preamble's own moves are absolute and in feed per minute. Where no feed was seen, the plunge
  // in inches uses F4 and the restored G1 in mm uses F100.
  const Case cases[] = {
      {"inch, G91, G2 active, machine Z",
       {"G20 G17", "G0 X1 Y2 Z0.5", "G91 G2 X1 Y0 I0.5 J0 F20", "M4 S9000", "M7 M8", "G93"},
       std::nullopt,
       Options{-2.0, std::nullopt, 0},
       {"(Vantrel: resume from line 7)", "G20", "G17", "G94", "G90", "G21", "G53 G0 Z-2", "G20", "G0 X2 Y2", "S9000 M4",
        "M7", "M8", "G1 Z0.5 F20", "G93", "G91"},
       "arcMode"},
      {"inch, no feed seen: plunge at 4",
       {"G20", "G0 X1 Y1 Z-0.1"},
       std::nullopt,
       Options{-2.0, std::nullopt, 0},
       {"(Vantrel: resume from line 3)", "G20", "G17", "G94", "G90", "G21", "G53 G0 Z-2", "G20", "G0 X1 Y1",
        "G1 Z-0.1 F4", "G0"}},
      {"inch, G1 without a feed, G80 later",
       {"G20 G1 X1 Y1", "G80"},
       std::nullopt,
       Options{-2.0, std::nullopt, 0},
       {"(Vantrel: resume from line 3)", "G20", "G17", "G94", "G90", "G21", "G53 G0 Z-2", "G20", "G0 X1 Y1", "G80"}},
      {"G1 without a feed seen", {"G1 X2 Y3"}, std::nullopt, Options{-2.0, std::nullopt, 0},
       {"(Vantrel: resume from line 2)", "G21", "G17", "G94", "G90", "G53 G0 Z-2", "G0 X2 Y3", "G1 F100"}},
      {"mm, G1 active, piece, safe Z not above Z: no plunge",
       {"G18 G55", "G1 X-1.25 Y300.0 Z3 F300.0", "M5", "X2"},
       2.0,
       Options{std::nullopt, std::pair<std::uint32_t, std::uint64_t>{2, 17}, 0},
       {"(Vantrel: resume piece 2, line 17)", "G21", "G18", "G94", "G90", "G55", "G0 Z2", "G0 X2 Y300", "G1 F300", "F300"}},
      {"no safe height: sideways at the current height, and a warning",
       {"G0 X5 Y5 Z-1", "G1 X6 F100"},
       std::nullopt,
       Options{std::nullopt, std::nullopt, 0},
       {"(Vantrel: resume from line 3)", "G21", "G17", "G94", "G90", "G0 X6 Y5", "G1 F100", "F100"},
       "noSafeHeight"},
      {"G3 without a feed seen", {"G17 G3 X1 Y1 I1 J0"}, 5.0, Options{},
       {"(Vantrel: resume from line 2)", "G21", "G17", "G94", "G90", "G0 Z5", "G0 X1 Y1"},
       "arcMode"},
      {"nothing known", {}, std::nullopt, Options{}, {"(Vantrel: resume from line 1)", "G21", "G17", "G94", "G90"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r;
    for (const char* l : c.program) apply(words(l), r.state, r.warnings);
    std::vector<Warning> warnings;
    auto lines = preamble(r.state, c.safe_z, c.program.size() + 1, c.options, &warnings);
    EXPECT_EQ(lines, c.expected);
    // An empty `warning` starts with its terminating zero and so expects no warnings. This has to
    // be an ASSERT because warnings[0] is read next.
    ASSERT_EQ(warnings.size(), *c.warning ? 1u : 0u);
    if (*c.warning) {
      EXPECT_EQ(warnings[0].identifier(), c.warning);
    }
    expect_accepted(lines);
  }
}

TEST(Resume, WarningsAndAxes) {
  // G91 X5 has no known X to add to, so X stays unknown, while G90 Y4 sets Y outright. G28 and the
  // change to T3 each occur twice but are reported once.
  auto r = read({"G91 X5", "G28 X1 Y2", "G28", "T3 M6", "T3 M6", "G90 Y4"});
  EXPECT_FALSE(r.state.x);  // relative before any absolute X
  EXPECT_EQ(r.state.y, 4);
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].sentence(), "G28 appears before this line; the restored position may not match the machine.");
  EXPECT_EQ(r.warnings[1].sentence(), "A tool change happens before this line: make sure tool T3 is in the spindle.");
  // Without a T word there is no tool number to name, so M6 alone adds nothing.
  EXPECT_TRUE(read({"M6"}).warnings.empty());
  // The last word outside comments wins: G54 replaces G59.1, and G55 and G56 are comment text.
  EXPECT_EQ(read({"G59.1 G54 (G55) ; G56"}).state.wcs, "G54");
  // The number is about 1e20, beyond the 64-bit range of about 9.2e18, so it is clamped to the
  // maximum instead of being converted out of range.
  EXPECT_EQ(read({"T99999999999999999999"}).state.tool, std::numeric_limits<std::int64_t>::max());
}

TEST(Resume, FingerprintChangesWithEveryInput) {
  const Lines lines{"G21", "G90"};
  const Options options{std::nullopt, std::nullopt, 2};
  const auto base = fingerprint("p1", 5, lines, options, std::nullopt);
  EXPECT_EQ(base.size(), 64u);
  // Equal inputs must give equal digits, or an approved plan could not be recognised again. Each
  // check below then changes one input only.
  EXPECT_EQ(base, fingerprint("p1", 5, lines, options, std::nullopt));
  EXPECT_NE(base, fingerprint("p2", 5, lines, options, std::nullopt));
  EXPECT_NE(base, fingerprint("p1", 6, lines, options, std::nullopt));
  EXPECT_NE(base, fingerprint("p1", 5, Lines{"G21", "G91"}, options, std::nullopt));
  // The preamble lines stay the same here, so the dwell has to enter the fingerprint through the
  // options themselves.
  EXPECT_NE(base, fingerprint("p1", 5, lines, Options{std::nullopt, std::nullopt, 3}, std::nullopt));
  EXPECT_NE(base, fingerprint("p1", 5, lines, options, JobRef{"j", 1, 1}));
}

}  // namespace
}  // namespace machine::resume
