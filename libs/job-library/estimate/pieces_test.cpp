/*
 * Checks that an estimate put together from pieces equals the one-pass estimate bit for bit, over
 * hand-written, random and generated programs. `whole` gives the reference. `in_pieces` first runs
 * the model over the program to learn where pieces start and from which seed, then runs each piece
 * over its own lines and hands them to `assemble`; `expect_same` compares the results. The other
 * tests cover what this rests on: which limits may be cut, when two model states are the same, and
 * that `follow` reaches the true end state. The pieces run one after another here, with a stop
 * flag that stays false.
 */
#include "job-library/estimate/pieces.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../bench/job_library/generator.hpp"

namespace estimate_pieces_test {

using namespace job_library::estimate;
namespace produce = job_library::produce;

// The estimate in one pass, the lines given as the upload's analysis gives them.
Estimate whole(const std::string& program, const Limits& limits) {
  produce::BytesReader in(program);
  produce::LineReader reader(in);
  Estimator e(limits);
  job_library::text::Parsed parsed;
  std::string_view line;
  while (*reader.next(line)) {
    parsed.assign_words(produce::without_ending(line));
    // Lines without code are left out here exactly as a piece leaves them out, so both ways give
    // the estimator the same lines and the same numbering.
    if (!parsed.code.empty()) e.parsed_line(parsed);
  }
  return std::move(e).finish();
}

// The estimate with counts of how its pieces fared, so that a test can tell whether the seams were
// really exercised.
struct Made {
  Estimate estimate;
  std::size_t pieces = 0;
  std::size_t passed_over = 0;  // pieces whose planner never met the whole program's
  std::size_t late = 0;         // pieces whose first exact line came after their first line
};

// The same estimate made in pieces of `piece_bytes`, one after another: the
// model pass leaves the seeds, every piece runs its own lines, then they are
// put together.
Made in_pieces(const std::string& program, const Limits& limits, std::uint64_t piece_bytes) {
  struct Start {
    std::uint64_t offset;
    std::optional<machine::Seed> seed;
  };
  // The first piece carries no seed, which makes it start at the top of the program.
  std::vector<Start> starts{{0, std::nullopt}};
  {
    produce::BytesReader in(program);
    produce::LineReader reader(in);
    Estimator model = Estimator::model(limits);
    job_library::text::Parsed parsed;
    std::string_view line;
    std::uint64_t offset = 0, next = piece_bytes;
    for (;;) {
      // Tested before a line is read, so `offset` is a line start and the seed is the state before
      // that line. With lines of 8 bytes and pieces of 5, the cuts fall at 8, 16, 24. A cut can
      // also fall at the very end, which gives a last piece without lines.
      if (offset >= next) {
        starts.push_back({offset, model.seed()});
        // Counted from the real cut, not the planned one: `run_own` measures its bytes from the
        // piece's own start, so the two agree on where the next piece begins only this way.
        next = offset + piece_bytes;
      }
      if (!*reader.next(line)) break;
      // The size includes the line ending, which keeps `offset` an exact byte position for
      // `substr` below.
      offset += line.size();
      parsed.assign_words(produce::without_ending(line));
      if (!parsed.code.empty()) model.parsed_line(parsed);
    }
  }
  Made made;
  std::vector<std::unique_ptr<pieces::Piece>> all;
  const std::atomic<bool> stop{false};
  for (const auto& s : starts) {
    // The program is viewed before it is cut, so taking the tail for a piece copies nothing here,
    // however many pieces there are.
    all.push_back(std::make_unique<pieces::Piece>(
        limits, s.seed, std::make_unique<produce::BytesReader>(std::string_view(program).substr(s.offset))));
    // Must be the same byte count the cuts were made with, or a piece's own lines would overlap
    // the next piece or leave a gap before it.
    EXPECT_TRUE(all.back()->run_own(piece_bytes, stop));
    // A piece not exact by its own end is one `assemble` passes over; one exact only after its
    // first line needs its opening lines from the piece before.
    if (!all.back()->exact()) ++made.passed_over;
    else if (all.back()->exact_from() > all.back()->first_line()) ++made.late;
  }
  made.pieces = all.size();
  // Pieces have already run, so the first callback only looks them up. Releasing destroys the
  // piece at once, which means `assemble` must be done with a piece before giving it back.
  auto estimate = pieces::assemble(
      limits,
      [&](std::size_t c, pieces::Piece*& p) {
        if (c >= all.size()) return pieces::Gave::none;
        p = all[c].get();
        return pieces::Gave::piece;
      },
      [&](std::size_t c) { all[c].reset(); }, stop);
  EXPECT_TRUE(estimate);
  if (estimate) made.estimate = std::move(*estimate);
  return made;
}

// Equal to the bit, every mark and total.
void expect_same(const Estimate& a, const Estimate& b, const std::string& what) {
  // A failed ASSERT leaves only this helper, so the caller goes on to its next cut; `what` has to
  // name the program and the cut.
  ASSERT_EQ(a.lines, b.lines) << what;
  // Compared as bits because `==` would take 0.0 and -0.0 for equal and a NaN for different from
  // itself.
  ASSERT_EQ(std::bit_cast<std::uint64_t>(a.spacing), std::bit_cast<std::uint64_t>(b.spacing)) << what;
  // The sizes must agree before the loop indexes both lists with one counter.
  ASSERT_EQ(a.marks.size(), b.marks.size()) << what;
  for (std::size_t i = 0; i < a.marks.size(); ++i) {
    const auto& x = a.marks[i];
    const auto& y = b.marks[i];
    ASSERT_EQ(x.line, y.line) << what << " mark " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(x.feed), std::bit_cast<std::uint64_t>(y.feed)) << what << " mark " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(x.rapid), std::bit_cast<std::uint64_t>(y.rapid)) << what << " mark " << i;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(x.other), std::bit_cast<std::uint64_t>(y.other)) << what << " mark " << i;
  }
  ASSERT_EQ(std::bit_cast<std::uint64_t>(a.totals.feed), std::bit_cast<std::uint64_t>(b.totals.feed)) << what;
  ASSERT_EQ(std::bit_cast<std::uint64_t>(a.totals.rapid), std::bit_cast<std::uint64_t>(b.totals.rapid)) << what;
  ASSERT_EQ(std::bit_cast<std::uint64_t>(a.totals.other), std::bit_cast<std::uint64_t>(b.totals.other)) << what;
  ASSERT_EQ(a.limits, b.limits) << what;
}

std::string repeat(const std::string& block, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += block;
  return out;
}

// Short moves at a high feed along a wavy raster: the machine takes hundreds
// of blocks to reach its speed, so the bounds of a piece meet late.
std::string raster(int lines) {
  // X steps by 0.05 and falls back to 0 after 400 lines, while Y gains 0.01 a row plus a wobble
  // between 0 and 0.008. Line i = 401 gives X 0.05 and Y 0.01 + 0.002 * 2 = 0.014.
  std::string out = "G21 G90 G94\nG1 F6000\n";
  for (int i = 0; i < lines; ++i)
    out += fmt::format("X{:.3f} Y{:.3f}\n", (i % 400) * 0.05, 0.01 * (i / 400) + 0.002 * ((i * 7) % 5));
  return out;
}

// Rates and accelerations are given for X, Y and Z in that order; whatever is not set here keeps
// its default.
Limits fast() {
  Limits l;
  l.max_rate = {8000, 8000, 3000};
  l.acceleration = {400, 300, 100};
  return l;
}

// Each program is estimated whole once per set of limits, then compared at six piece sizes: 11
// programs, 4 limits and 6 sizes make 264 comparisons.
TEST(EstimatePieces, ProgramsCutAnywhereGiveTheWholeEstimateToTheBit) {
  struct Case {
    const char* name;
    std::string program;
  };
  // The programs differ in what a seed has to carry across a cut: position, units, distance mode,
  // feed, frames. The last one holds a line of over 3000 bytes, longer than four of the six piece
  // sizes, so a cut planned inside it moves to the line after.
  const Case cases[] = {
      {"long moves", "G21 G90\nG1 F1200\n" + repeat("X10 Y5\nX-20 Y12.5\nG0 Z3\nG1 Z-1 F300\nX0 Y0 F1200\n", 40)},
      {"short fast moves", raster(700)},
      {"arcs of many chords", "G17 G90 G1 F3000\n" + repeat("G2 X20 Y0 I10 J0\nG3 X0 Y0 R10\nG1 X0.1 Y0.2\n", 30)},
      {"relative and inches", "G20 G91 G1 F40\n" + repeat("X0.1 Y0.05\nX-0.02 Y0.3\nZ-0.01\nG90 X1 Y1\nG91\n", 60)},
      {"rests, dwells and spindle",
       "G21 G90 F2000\n" + repeat("G1 X5 Y5\nM3 S1000\nG1 X10\nG4 P0.5\nG1 Y10\nM5\nG1 X0 Y0\nM0\n", 40)},
      {"frames and homing",
       "G90 G1 F1500\n" + repeat("X3 Y4\nG92 X0 Y0\nX1 Y1\nG10 L20 P2 X5\nG55 X2\nG54\nG28\nG53 G0 X-5\nG92.1\n", 30)},
      {"refused lines and zero moves",
       repeat("G1 X5\nG21 G1 X1 Y1 F900\nX1 Y1\nX1 Y1 Z0\nG2 X1 Y1\nG1 X2 Y2 F0\nG0 X0\n", 50)},
      {"inverse time and probing",
       "G90 G1 F1000\n" + repeat("G93 G1 X10 F2\nG94 F800\nX0\nG38.2 Z-5 F100\nG0 Z2\nG1 X3 Y3 F900\n", 40)},
      {"comments, blank lines and endings",
       repeat("(a comment)\r\n\r\nG1 X1 Y2 F700\r; another\rG1 X4\n\n   \nG0 Y0\r\n%\n", 60)},
      {"no moves at all", repeat("(only words)\nG21\nM3 S100\nG4 P0.2\nT1 M6\n", 80)},
      {"one long line among short ones",
       "G1 F2500\n" + repeat("X1 Y1\nX2 Y0\n", 40) + "G1 X5" + std::string(3000, ' ') + "Y3\n" +
           repeat("X1 Y1\nX2 Y0\n", 40)},
  };
  Limits laser = fast();
  laser.laser = true;
  laser.planner_size = 4;
  Limits slow;  // the defaults: slow machine, 15 blocks
  // A planner of a single block is the smallest that can be cut, since a size of 0 is refused by
  // `piecewise`.
  Limits one = fast();
  one.planner_size = 1;
  one.baud = 9600;
  // Summed over all programs, limits and sizes, so a single case may add nothing to either count.
  std::size_t late = 0, passed_over = 0;
  for (const auto& c : cases) {
    for (const Limits& limits : {fast(), slow, laser, one}) {
      const Estimate reference = whole(c.program, limits);
      // One byte makes every line a piece of its own, while `1u << 20` is larger than each of
      // these programs and leaves a single piece, the plain case without seams.
      for (std::uint64_t piece_bytes : {1u, 5u, 40u, 333u, 4096u, 1u << 20}) {
        const Made made = in_pieces(c.program, limits, piece_bytes);
        expect_same(made.estimate, reference, fmt::format("{}, pieces of {} bytes", c.name, piece_bytes));
        late += made.late;
        passed_over += made.passed_over;
      }
    }
  }
  // The seams were put to the test: pieces met the whole program's planner
  // only after some lines, and pieces never met it.
  EXPECT_GT(late, 50u);
  EXPECT_GT(passed_over, 50u);
}

// Random programs of every kind of line, with random limits and cuts.
TEST(EstimatePieces, RandomProgramsGiveTheWholeEstimateToTheBit) {
  // The fixed seed makes a failing round come back the same when the test is run again with the
  // same standard library.
  std::mt19937_64 rng(33);
  auto pick = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (int round = 0; round < 80; ++round) {
    std::string program;
    const int lines = 50 + static_cast<int>(rng() % 400);
    // Rounds take turns between tiny moves, moves of about one unit and long ones, so blocks range
    // from far too short to reach their speed to long enough.
    const double scale = round % 3 == 0 ? 0.05 : round % 3 == 1 ? 1 : 30;
    for (int i = 0; i < lines; ++i) {
      // Thirteen of the twenty values have a case of their own; the other seven, 13 to 19, fall to
      // the default, so about a third of the lines are plain moves.
      switch (rng() % 20) {
        // Two points of the square from -scale to scale lie at most 2.83 * scale apart, less than
        // the diameter 3 * scale, so an arc between two such points in the XY plane exists.
        case 0: program += fmt::format("G2 X{:.3f} Y{:.3f} R{:.3f}", pick(-1, 1) * scale, pick(-1, 1) * scale, scale * 1.5); break;
        // End and centre are drawn independently, so the centre is seldom equally far from both
        // ends of the arc.
        case 1: program += fmt::format("G3 X{:.3f} Y{:.3f} I{:.3f} J{:.3f}", pick(-1, 1) * scale, pick(-1, 1) * scale, pick(-1, 1) * scale, pick(-1, 1) * scale); break;
        case 2: program += "G91"; break;
        case 3: program += "G90"; break;
        case 4: program += rng() % 2 ? "G20" : "G21"; break;
        case 5: program += fmt::format("G4 P{:.2f}", pick(0, 0.3)); break;
        case 6: program += rng() % 2 ? "M3 S9000" : "M5"; break;
        case 7: program += fmt::format("F{:.0f}", pick(10, 9000)); break;
        case 8: program += fmt::format("G0 Z{:.3f}", pick(-1, 5)); break;
        case 9: program += rng() % 4 ? "(cut)" : ""; break;
        case 10: program += fmt::format("G92 X{:.2f}", pick(-5, 5)); break;
        case 11: program += rng() % 2 ? "G93 G1 X1 F3" : "G94"; break;
        // G17 comes two times in three, and G18 and G19 one time in six each.
        case 12: program += rng() % 3 ? "G17" : rng() % 2 ? "G18" : "G19"; break;
        default:
          program += fmt::format("{}X{:.4f} Y{:.4f}{}", rng() % 3 ? "" : "G1 ", pick(-1, 1) * scale, pick(-1, 1) * scale,
                                 rng() % 5 ? "" : fmt::format(" Z{:.3f}", pick(-1, 1)));
      }
      // Six lines in seven end in a line feed; the rest split evenly between the two-byte ending
      // and a lone carriage return, so byte offsets must count endings of either length.
      program += rng() % 7 ? "\n" : rng() % 2 ? "\r\n" : "\r";
    }
    Limits limits;
    limits.max_rate = {pick(300, 20000), pick(300, 20000), pick(100, 5000)};
    limits.acceleration = {pick(5, 2000), pick(5, 2000), pick(5, 500)};
    limits.junction_deviation = pick(0, 0.1);
    // Gives 1 to 20 blocks and never 0; the ranges above likewise keep every rate and acceleration
    // positive and finite.
    limits.planner_size = 1 + rng() % 20;
    limits.laser = rng() % 2;
    const Estimate reference = whole(program, limits);
    for (int cut = 0; cut < 4; ++cut) {
      // The first two cuts use pieces of 1 to 64 bytes, a few lines at most as a rule, and the
      // last two up to 2000 bytes.
      const std::uint64_t piece_bytes = 1 + rng() % (cut < 2 ? 64 : 2000);
      expect_same(in_pieces(program, limits, piece_bytes).estimate, reference,
                  fmt::format("round {}, pieces of {} bytes", round, piece_bytes));
    }
  }
  // The programs the library meets every day, cut in many places.
  for (auto kind : {bench_programs::Kind::finishing3d, bench_programs::Kind::cam2d, bench_programs::Kind::laser,
                    bench_programs::Kind::drilling}) {
    bench_programs::Generator g(kind, 8000, 41);
    std::string program, line;
    while (g.next(line)) program += line + "\n";
    for (const Limits& limits : {Limits{}, fast()}) {
      const Estimate reference = whole(program, limits);
      for (std::uint64_t piece_bytes : {997u, 20000u})
        expect_same(in_pieces(program, limits, piece_bytes).estimate, reference,
                    fmt::format("{} in pieces of {} bytes", bench_programs::name(kind), piece_bytes));
    }
  }
}

TEST(EstimatePieces, OnlySoundLimitsAreCutIntoPieces) {
  Limits l;
  EXPECT_TRUE(piecewise(l));
  // Changes one field on fresh default limits, which are accepted above, so each refusal has a
  // single cause.
  auto with = [](auto change) {
    Limits x;
    change(x);
    return piecewise(x);
  };
  EXPECT_FALSE(with([](Limits& x) { x.acceleration[1] = 0; }));
  EXPECT_FALSE(with([](Limits& x) { x.acceleration[2] = __builtin_inf(); }));
  EXPECT_FALSE(with([](Limits& x) { x.max_rate[0] = -1; }));
  // Comparisons with a NaN are false, so a check written as "refuse when not above zero" and one
  // written as "refuse when at or below zero" differ here.
  EXPECT_FALSE(with([](Limits& x) { x.max_rate[0] = __builtin_nan(""); }));
  EXPECT_FALSE(with([](Limits& x) { x.junction_deviation = -0.01; }));
  EXPECT_FALSE(with([](Limits& x) { x.planner_size = 0; }));
}

// Two states are the same only to the bit: a negative zero is not a zero
// (an arc's angle tells them apart), and a NaN only the same NaN.
TEST(EstimatePieces, StatesAreTheSameOnlyToTheBit) {
  // The origin's y is 0 and the position's x is 1 because two cases below replace them with -0.0
  // and with the number just after 1.
  machine::Seed base;
  base.position = {1, 2, 3};
  base.feed = 600;
  base.lines = 40;
  base.frames.work[2] = {5, 0, -1};
  struct Case {
    const char* what;
    void (*change)(machine::Seed&);
    bool same;
  };
  const Case cases[] = {
      {"nothing", [](machine::Seed&) {}, true},
      {"a zero for a negative zero", [](machine::Seed& s) { s.frames.work[2].y = -0.0; }, false},
      {"a NaN feed", [](machine::Seed& s) { s.feed = __builtin_nan(""); }, false},
      {"the next number", [](machine::Seed& s) { s.position.x = std::nextafter(1.0, 2.0); }, false},
      {"the lines before", [](machine::Seed& s) { s.lines = 41; }, false},
      {"a mode", [](machine::Seed& s) { s.modes.inches = true; }, false},
      {"another frame", [](machine::Seed& s) { s.modes.wcs = 550; }, false},
      {"a stored point", [](machine::Seed& s) { s.frames.g30.z = 1; }, false},
      {"an origin", [](machine::Seed& s) { s.frames.g92.x = 0.5; }, false},
      {"a tool length", [](machine::Seed& s) { s.frames.tool_length = 0.1; }, false},
  };
  for (const Case& c : cases) {
    machine::Seed other = base;
    c.change(other);
    // Asked both ways round, since sameness must not depend on which state comes first.
    EXPECT_EQ(machine::same_state(base, other), c.same) << c.what;
    EXPECT_EQ(machine::same_state(other, base), c.same) << c.what;
  }
  // The two NaNs differ only in their payload bits, which a comparison by value or by `isnan`
  // could not tell apart properly.
  machine::Seed nan = base;
  nan.feed = __builtin_nan("");
  machine::Seed other_nan = base;
  other_nan.feed = __builtin_nan("1");
  EXPECT_TRUE(machine::same_state(nan, nan));
  EXPECT_FALSE(machine::same_state(nan, other_nan));
}

// The model's states where lines start at or past each of `offsets`
// (ascending), followed from the top.
std::vector<machine::Seed> true_states(const std::string& program, const Limits& limits,
                                       const std::vector<std::uint64_t>& offsets) {
  produce::BytesReader in(program);
  produce::LineReader reader(in);
  Estimator model = Estimator::model(limits);
  job_library::text::Parsed parsed;
  std::string_view line;
  // Holds one state per offset, in the same order; offsets at or past the program's end get the
  // final state, so callers can index it without checking its size.
  std::vector<machine::Seed> out;
  std::uint64_t offset = 0;
  for (;;) {
    while (out.size() < offsets.size() && offset >= offsets[out.size()]) out.push_back(model.seed());
    if (!*reader.next(line)) break;
    offset += line.size();
    parsed.assign_words(produce::without_ending(line));
    if (!parsed.code.empty()) model.parsed_line(parsed);
  }
  while (out.size() < offsets.size()) out.push_back(model.seed());
  return out;
}

// A piece run from a wrong start keeps states along its lines; the model
// followed from the true start meets one of them (then the piece's own end
// is the true one) or never does, and either way gives the true state where
// the piece ends.
TEST(EstimatePieces, FollowingFromTheTrueStartGivesTheTrueEnd) {
  struct Case {
    const char* name;
    std::string program;
    void (*spoil)(machine::Seed&);  // what the wrong start gets wrong besides the position
    bool meets;                     // the model from the true start meets the piece's states
  };
  auto nothing_else = [](machine::Seed&) {};
  // Absolute programs name every axis again, which wipes out a wrong position after a few lines.
  // Relative ones carry the error along to the end, so their states never agree with the true
  // ones.
  const Case cases[] = {
      {"absolute", "G90 G1 F900\n" + repeat("X1 Y2 Z3\nX4.5 Y-2 Z0\nG0 X0 Y0 Z1\nG1 X7 Y7 Z7\n", 400), nothing_else, true},
      {"relative", "G91 G1 F900\n" + repeat("X1 Y2\nX0.5 Y-1.5\nZ0.25\n", 500), nothing_else, false},
      {"arcs", "G91 G1 F500\n" + repeat("G2 X2 Y0 I1 J0\nG3 X-1 Y1 R1\nG18 G2 X1 Z1 R1\nG17 G1 X0.5\n", 300),
       nothing_else, false},
      {"origins", "G90 G1 F700\n" + repeat("G92 X1 Y1\nX2 Y3 Z1\nG92.1\nX5 Y5 Z0\n", 400),
       [](machine::Seed& s) { s.frames.g92 = {0.25, 0, -1}; }, true},
      {"units", "G1 F30\n" + repeat("G20 X1 Y1 Z0\nG21 X10 Y10 Z1 F500\n", 600),
       [](machine::Seed& s) {
         // Both errors heal within one repeat: G20 and G21 set the units anew, and F500 replaces
         // the feed.
         s.modes.inches = !s.modes.inches;
         s.feed = 123;
       },
       true},
      {"refused", "G90 G1 F700\n" + repeat("G2 X3 Y3\nX1 Y1 Z1\nG1 X2 X3\nX2 Y2 Z2\n", 400), nothing_else, true},
  };
  const std::atomic<bool> stop{false};
  for (const Case& c : cases) {
    // The piece covers roughly the middle third, so it has lines before it that shape its true
    // start and lines after it to read past its end.
    const std::uint64_t from = c.program.size() / 3;
    const std::uint64_t bytes = c.program.size() / 3;
    // The piece starts where a line does.
    const std::uint64_t start = c.program.find('\n', from) + 1;
    // The first state is the true start of the piece and the second the true state at the first
    // line at or past its end, the same rule that places a piece's boundary.
    auto truth = true_states(c.program, Limits{}, {start, start + bytes});
    machine::Seed wrong = truth[0];
    // The line count stays true: states with different counts are not the same, so a wrong one
    // would keep them from ever meeting.
    wrong.position = {-3, 4, 5};
    c.spoil(wrong);
    ASSERT_FALSE(machine::same_state(wrong, truth[0])) << c.name;
    pieces::Piece piece(Limits{}, wrong,
                        std::make_unique<produce::BytesReader>(std::string_view(c.program).substr(start)));
    // Has to come before `run_own`, which records the states while it reads.
    piece.keep_states();
    ASSERT_TRUE(piece.run_own(bytes, stop)) << c.name;
    ASSERT_TRUE(piece.boundary()) << c.name;
    ASSERT_FALSE(piece.states().empty()) << c.name;
    // When the runs have met, the wrongly started piece still ends in the true state; otherwise
    // its boundary is wrong.
    EXPECT_EQ(machine::same_state(*piece.boundary(), truth[1]), c.meets) << c.name;
    // Without states, `follow` has no meeting point and must work out the end by itself. The
    // boundary is passed in both cases, so for the programs that never meet this also shows that a
    // wrong boundary is not taken as the answer.
    for (bool with_states : {true, false}) {
      produce::BytesReader again(std::string_view(c.program).substr(start));
      auto followed = pieces::follow(Limits{}, truth[0], again, bytes,
                                     with_states ? piece.states() : std::span<const machine::Seed>{},
                                     piece.boundary(), stop);
      ASSERT_TRUE(followed) << c.name;
      EXPECT_TRUE(machine::same_state(*followed, truth[1])) << c.name << (with_states ? "" : ", without states");
    }
  }
}

}  // namespace estimate_pieces_test
