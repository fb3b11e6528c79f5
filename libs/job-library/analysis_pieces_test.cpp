// A long program is analysed in pieces: each piece's pass starts from the
// seed of the lines before it and the pieces are appended in order. These
// tests cut random programs (and small ones at every place) and hold the
// pieces put together to one pass over the whole, to the bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "job-library/analysis.hpp"

namespace {

using namespace job_library;

// ---- Comparing analyses to the bit ----

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Every double of an analysis as its bits, absent ones as a marker, in a
// fixed order.
std::vector<std::uint64_t> double_bits(const schema::Analysis& a) {
  constexpr std::uint64_t absent = 0x7ff4'dead'beef'0000ull;
  std::vector<std::uint64_t> out;
  if (a.bounds) {
    for (const auto* p : {&a.bounds->min, &a.bounds->max})
      for (double v : {p->x, p->y, p->z}) out.push_back(bits(v));
  } else {
    out.push_back(absent);
  }
  if (a.first_position) {
    out.push_back(bits(a.first_position->x));
    out.push_back(bits(a.first_position->y));
  } else {
    out.push_back(absent);
  }
  out.push_back(a.spindle.speed ? bits(*a.spindle.speed) : absent);
  return out;
}

// The analysis with every double made 0, so that == compares the rest
// (a NaN first position would otherwise never equal itself).
schema::Analysis without_doubles(schema::Analysis a) {
  if (a.bounds) a.bounds = schema::Bounds{};
  if (a.first_position) a.first_position->x = a.first_position->y = 0;
  if (a.spindle.speed) a.spindle.speed = 0.0;
  return a;
}

void expect_same(const schema::Analysis& got, const schema::Analysis& want) {
  EXPECT_EQ(double_bits(got), double_bits(want));
  const bool same = without_doubles(got) == without_doubles(want);
  EXPECT_TRUE(same);
  if (!same) {
    EXPECT_EQ(got.tools, want.tools);
    EXPECT_EQ(got.tool_changes, want.tool_changes);
    EXPECT_EQ(got.spindle, want.spindle);
    EXPECT_EQ(got.first_cut, want.first_cut);
    EXPECT_EQ(got.feed_before_first_cut, want.feed_before_first_cut);
    EXPECT_EQ(got.units, want.units);
    EXPECT_EQ(got.origin_moves, want.origin_moves);
    EXPECT_EQ(got.home_returns, want.home_returns);
    EXPECT_EQ(got.work_offset_changes, want.work_offset_changes);
    EXPECT_EQ(got.expressions, want.expressions);
    EXPECT_EQ(got.machine_coordinates, want.machine_coordinates);
    EXPECT_EQ(got.relative_before_first_position, want.relative_before_first_position);
    EXPECT_EQ(got.program_end, want.program_end);
    EXPECT_EQ(got.truncated, want.truncated);
  }
}

// ---- Programs ----

struct Program {
  std::vector<std::string> lines;
  std::vector<text::Parsed> parsed;

  explicit Program(std::vector<std::string> text) : lines(std::move(text)) {
    parsed.reserve(lines.size());
    for (const auto& l : lines) parsed.push_back(text::Parsed::parse(l));
  }
};

// One pass as the caller runs it: it stops at the refused line.
struct Whole {
  schema::Analysis analysis;
  std::optional<error::JobError> refusal;
  std::size_t read = 0;            // lines given to the pass
  std::vector<analysis::Seed> at;  // at[k]: the seed after the first k lines
};

Whole whole(const Program& p) {
  Whole w;
  analysis::Pass pass;
  w.at.push_back(pass.seed());
  for (std::size_t k = 0; k < p.parsed.size(); ++k) {
    pass.line(k + 1, p.parsed[k]);
    w.at.push_back(pass.seed());
    w.read = k + 1;
    if (pass.refusal()) break;
  }
  w.refusal = pass.refusal();
  w.analysis = std::move(pass).finish();
  return w;
}

// The program cut before each line index of `cuts` (ascending, within
// 1 .. size - 1), run piece by piece as the caller does: piece 0 from
// nothing, each later one from the seed the pieces before left, no line
// given to a piece after its refusal and no later piece run. Checks on the
// way that each piece's seed, and that of the pieces put together, is the
// whole pass's at each cut.
Whole in_pieces(const Program& p, const std::vector<std::size_t>& cuts, const Whole& want) {
  analysis::Pass done;
  std::size_t begin = 0;
  bool refused = false;
  for (std::size_t piece = 0; piece <= cuts.size() && !refused; ++piece) {
    const std::size_t end = piece < cuts.size() ? cuts[piece] : p.parsed.size();
    const auto seed = done.seed();
    EXPECT_TRUE(analysis::same_seed(seed, want.at[begin])) << "at line " << begin + 1;
    analysis::Pass pass = piece == 0 ? analysis::Pass() : analysis::Pass::from(seed);
    std::size_t read = begin;
    while (read < end) {
      pass.line(read + 1, p.parsed[read]);
      ++read;
      if (pass.refusal()) {
        refused = true;
        break;
      }
    }
    // A piece's own seed is what the next piece's guess is checked against.
    EXPECT_TRUE(analysis::same_seed(pass.seed(), want.at[read])) << "piece over lines " << begin + 1 << " to " << read;
    if (piece == 0)
      done = std::move(pass);
    else
      done.append(std::move(pass));
    begin = end;
  }
  Whole got;
  got.refusal = done.refusal();
  got.analysis = std::move(done).finish();
  return got;
}

void expect_pieces_give_whole(const Program& p, const std::vector<std::size_t>& cuts, const Whole& want) {
  const Whole got = in_pieces(p, cuts, want);
  EXPECT_EQ(got.refusal, want.refusal);
  expect_same(got.analysis, want.analysis);
}

std::string cuts_text(const std::vector<std::size_t>& cuts) { return fmt::format("cut before {}", fmt::join(cuts, ",")); }

// Random lines of every kind the pass tells apart, with listed lines of
// several kinds coming at different rates so that lists overflow one after
// another. `far` in 1000 values lie beyond the coordinate limit.
class RandomProgram {
 public:
  RandomProgram(std::uint64_t seed, int far, int listed) : rng_(seed), far_(far), listed_(listed) {}

  std::string next() {
    const auto pick = static_cast<int>(rng_() % 100);
    if (pick < 2) return "(a comment)";
    if (pick < 3) return "";
    if (pick < 4) return "   ";
    if (pick < 5) return "%";
    if (pick < 6) return "%msg at " + std::to_string(rng_() % 100);
    if (pick < 6 + listed_) return listed();
    if (pick < 40) return arc();
    std::string out;
    const int words = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < words; ++i) {
      if (!out.empty()) out += " ";
      out += word();
    }
    if (rng_() % 15 == 0) out += " (trailing)";
    return out;
  }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  std::string number() {
    if (static_cast<int>(rng_() % 1000) < far_) return fmt::format("{:.1f}", uniform(-5e6, 5e6));
    // Large values (beyond the limit in inches) now and then only, so that
    // most programs run long before a refusal.
    if (rng_() % 3000 == 0) return fmt::format("{:.3f}", uniform(-99000, 99000));
    switch (rng_() % 8) {
      case 0: return fmt::format("{}", static_cast<int>(rng_() % 40) - 20);
      case 1: return rng_() % 2 ? "0" : "-0";
      case 2: return fmt::format("{:.4f}", uniform(-3, 3));
      default: return fmt::format("{:.3f}", uniform(-150, 150));
    }
  }

  std::string axes() {
    std::string out;
    for (const char* a : {"X", "Y", "Z"})
      if (rng_() % 3 != 0) out += fmt::format(" {}{}", a, number());
    return out;
  }

  // The lines that enter the lists, weighted unevenly.
  std::string listed() {
    switch (rng_() % 16) {
      case 0: case 1: case 2: return fmt::format("G10 L2 P{}{}", 1 + rng_() % 6, axes());
      case 3: return fmt::format("G10 L20 P{}{}", 1 + rng_() % 6, axes());
      case 4: case 5: return "G92" + axes();
      case 6: return std::string("G92.") + "123"[rng_() % 3];
      case 7: return rng_() % 2 ? "G28" + axes() : "G30" + axes();
      case 8: return rng_() % 2 ? "G28.1" : "G30.1";
      case 9: return "G53 G0" + axes();
      case 10: case 11: {
        static const char* wcs[] = {"G54", "G55", "G56", "G57", "G58", "G59", "G59.1", "G59.2", "G59.3"};
        return std::string(wcs[rng_() % 9]) + (rng_() % 2 ? axes() : "");
      }
      case 12: return fmt::format("G1 X[{} + 1] Y2", rng_() % 9);
      case 13: return "%x = " + std::to_string(rng_() % 9);
      default: return fmt::format("T{} M6", rng_() % 12);
    }
  }

  std::string word() {
    static const char* g[] = {"0",  "1",  "1",  "0",  "2",  "3",  "4",    "17",   "18",   "19", "20", "21",
                              "20", "21", "90", "91", "90", "91", "38.2", "80",   "43.1", "49", "53", "28",
                              "30", "54", "55", "59.3", "92", "92.1", "10", "93", "94", "91.1"};
    static const char* m[] = {"0", "2", "3", "4", "5", "6", "30", "3", "4"};
    const auto pick = rng_() % 100;
    if (pick < 28) return std::string("G") + g[rng_() % std::size(g)];
    if (pick < 36) return std::string("M") + m[rng_() % std::size(m)];
    if (pick < 38) return std::string(1, "XYZTSF"[rng_() % 6]);  // a letter without a value
    static const char letters[] = "XXXXYYYYZZIJKRTSFFP";
    const char letter = letters[rng_() % (sizeof letters - 1)];
    if (letter == 'T') return fmt::format("T{}", rng_() % 30);
    if (letter == 'S') return rng_() % 10 ? fmt::format("S{}", rng_() % 24000) : "S-0";
    if (letter == 'P') return fmt::format("P{}", rng_() % 7);
    return std::string(1, letter) + number();
  }

  // Arcs about the tracked point, mostly valid, in every plane, by centre
  // offsets or by radius; some start from a point away so that they widen
  // the bounds, some stay within them.
  std::string arc() {
    const int p = static_cast<int>(rng_() % 3);
    const char* names[3][3] = {{"X", "Y", "I"}, {"Z", "X", "K"}, {"Y", "Z", "J"}};
    const char* second_offset[3] = {"J", "I", "K"};
    std::string out;
    if (rng_() % 3 == 0) out += p == 0 ? "G17 " : p == 1 ? "G18 " : "G19 ";
    const bool cw = rng_() % 2 == 0;
    out += cw ? "G2 " : "G3 ";
    const double i = uniform(-8, 8), j = uniform(-8, 8), a = uniform(0.2, 6);
    const double cu = u_ + i, cv = v_ + j, r = std::hypot(i, j);
    const double start = std::atan2(-j, -i);
    const double end = start + (cw ? -a : a);
    const double eu = cu + r * std::cos(end), ev = cv + r * std::sin(end);
    const auto form = rng_() % 10;
    if (form < 6)
      out += fmt::format("{}{:.4f} {}{:.4f} {}{:.4f} {}{:.4f}", names[p][0], eu, names[p][1], ev, names[p][2], i,
                         second_offset[p], j);
    else if (form < 8)
      out += fmt::format("{}{:.4f} {}{:.4f} R{:.4f}", names[p][0], eu, names[p][1], ev, a > std::numbers::pi ? -r : r);
    else if (form < 9)
      out += fmt::format("{}{:.4f} {}{:.4f}", names[p][0], eu, names[p][2], i);
    else
      out += fmt::format("X{} Y{} I{} J{}", number(), number(), number(), number());
    u_ = eu;
    v_ = ev;
    if (rng_() % 40 == 0) {
      u_ = uniform(-200, 200);
      v_ = uniform(-200, 200);
    }
    return out;
  }

  std::mt19937_64 rng_;
  int far_;
  int listed_;
  double u_ = 0;
  double v_ = 0;
};

// The line indices where the seed's set-once facts, list fill or truncation
// change: cutting just before or after them is where pieces go wrong first.
std::vector<std::size_t> turning_points(const Whole& w) {
  std::vector<std::size_t> out;
  for (std::size_t k = 1; k < w.at.size(); ++k) {
    const auto& a = w.at[k - 1];
    const auto& b = w.at[k];
    const bool turns = a.first_cut != b.first_cut || a.spindle != b.spindle || a.first_position != b.first_position ||
                       a.relative_before_first_position != b.relative_before_first_position ||
                       a.refused != b.refused || a.filled != b.filled || a.truncated != b.truncated ||
                       a.first_work_offset != b.first_work_offset || a.moved != b.moved;
    if (turns) out.push_back(k);
  }
  return out;
}

TEST(AnalysisPieces, RandomProgramsCutAnywhereGiveTheWholePass) {
  struct Case {
    std::uint64_t seed;
    int far;     // per 1000 values
    int listed;  // per 100 lines
    std::size_t lines;
    int cuttings;
  };
  const Case cases[] = {
      {1, 0, 12, 2'000, 250}, {2, 0, 25, 1'500, 250}, {3, 1, 30, 2'000, 250}, {4, 20, 8, 400, 300},
      {5, 0, 40, 800, 300},   {6, 1, 3, 3'000, 150},  {7, 0, 0, 600, 150},    {8, 1, 45, 1'500, 250},
  };
  bool met_refusal = false, met_refusal_after_truncations = false, met_full_untruncated_cut = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    RandomProgram random(c.seed, c.far, c.listed);
    std::vector<std::string> text;
    for (std::size_t n = 0; n < c.lines; ++n) text.push_back(random.next());
    const Program program(std::move(text));
    const Whole want = whole(program);
    met_refusal = met_refusal || want.refusal.has_value();
    met_refusal_after_truncations =
        met_refusal_after_truncations || (want.refusal && want.analysis.truncated.size() >= 3);
    if (c.far == 0 && c.listed >= 10) {
      // Several lists overflowed, one after another, and their order is kept.
      EXPECT_GE(want.analysis.truncated.size(), 3u);
      EXPECT_TRUE(want.analysis.bounds);
    }

    const auto turns = turning_points(want);
    std::mt19937_64 rng(c.seed * 7919);
    const std::size_t n = program.parsed.size();
    for (int i = 0; i < c.cuttings; ++i) {
      std::set<std::size_t> cuts;
      const std::size_t pieces = 1 + rng() % 12;
      for (std::size_t k = 1; k < pieces; ++k) {
        if (!turns.empty() && rng() % 2) {
          // Just before or just after a turning line.
          const std::size_t t = turns[rng() % turns.size()];
          cuts.insert(t - 1 + rng() % 2);
        } else {
          cuts.insert(rng() % n);
        }
      }
      // Also just after the refused line, where the caller stops.
      if (want.refusal && i % 5 == 0) cuts.insert(want.read);
      cuts.erase(0);
      std::vector<std::size_t> sorted;
      for (std::size_t cut : cuts)
        if (cut < n) sorted.push_back(cut);
      for (std::size_t cut : sorted) {
        if (cut >= want.at.size()) continue;
        const auto& s = want.at[cut];
        for (std::size_t l = 0; l < analysis::listed_count; ++l)
          if (s.filled[l] == analysis::list_limit && !(s.truncated & (1u << l))) met_full_untruncated_cut = true;
      }
      SCOPED_TRACE(cuts_text(sorted));
      expect_pieces_give_whole(program, sorted, want);
      if (HasFailure()) return;
    }
  }
  EXPECT_TRUE(met_refusal);
  EXPECT_TRUE(met_refusal_after_truncations);
  EXPECT_TRUE(met_full_untruncated_cut);
}

// Small programs, cut in every way they can be: where 0 and -0 meet at a
// bound, where an arc lies within the bounds of the lines before it (and so
// is skipped by one pass, yet worked out by a piece that starts with none),
// where set-once facts and lists turn.
TEST(AnalysisPieces, SmallProgramsCutEveryWay) {
  const std::vector<std::vector<std::string>> programs = {
      {"G0 X0 Y0 Z0", "G0 X-0 Y-0 Z-0", "G0 X-0 Y0", "G0 X0 Y-0 Z0"},
      {"G0 X-0 Y-0 Z-0", "G0 X0 Y0 Z0", "G1 X-0", "G0 Y0"},
      {"G0 X-20 Y-20", "G0 X20 Y20", "G0 X0 Y0", "G2 X10 Y0 I5 J0", "G3 X0 Y0 I-5 J0", "G2 X10 Y0 R5"},
      {"G0 X-20 Y-20", "G0 X20 Y20", "G0 X15 Y18", "G2 X25 Y18 I5 J0", "G3 X15 Y18 I-5 J0"},
      {"G0 X-5 Y-5 Z-5", "G0 X5 Y5 Z5", "G18 G0 X0 Z0", "G2 X2 Z0 I1 K0", "G19 G0 Y0 Z0", "G3 Y2 Z0 J1 K0"},
      {"G0 X0 Y0", "G0 X10 Y10", "G2 X0 Y0 I-5 J-5", "G2 X10 Y10 I5 J5"},
      {"G91 G0 X1", "G0 X1 Y1", "G90", "G1 X5 Y5 F100", "G20 G0 X1 Y1", "M2"},
      {"S1000", "M3", "G1 X1 Y1 F10", "M4", "S-0", "M5", "M30"},
      {"G1 X1 Y1", "S500 M3", "F100", "T3 M6", "T4 M6", "M2"},
      {"G55", "G0 X1", "G56", "G54", "G0 Y1 Z1", "G59.3 G0 X1 Y1", "G55"},
      {"G0 X1 Y1", "G55", "G54", "G55 G0 X2 Y2", "G57"},
      {"G10 L2 P1 X1", "G1 X[1]", "G28", "G53 G0 X1", "G92 X0", "G30", "G92.1"},
      {"G1 X200000 Y1", "G0 X1 Y1", "G1 X-1000000"},
      {"G0 X1 Y1", "G20", "G0 X5000 Y1", "G0 X2 Y2"},
      {"G20", "G1 X1 Y2", "G21", "G1 X3"},
  };
  for (const auto& text : programs) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(text, " / ")));
    const Program program(text);
    const Whole want = whole(program);
    const std::size_t n = program.parsed.size();
    for (std::uint32_t mask = 0; mask < (1u << (n - 1)); ++mask) {
      std::vector<std::size_t> cuts;
      for (std::size_t k = 1; k < n; ++k)
        if (mask & (1u << (k - 1))) cuts.push_back(k);
      SCOPED_TRACE(cuts_text(cuts));
      expect_pieces_give_whole(program, cuts, want);
    }
  }
}

// A pass over each list's worth of lines and one more, cut around the
// overflows: the truncated keys keep the order of first overflow, entries
// stop at the limit, and a list full but not overflowed at a cut overflows
// in the later piece.
TEST(AnalysisPieces, ListsOverflowInOrderAcrossPieces) {
  std::vector<std::string> text;
  const std::size_t limit = analysis::list_limit;
  for (std::size_t i = 0; i < limit; ++i) {
    text.push_back(fmt::format("G92 X{}", i));
    text.push_back(fmt::format("T{} M6", i));
    text.push_back("G28");
  }
  text.push_back("G28");  // home returns overflow first
  text.push_back("G1 X[2]");
  text.push_back("T99 M6");  // then tools
  text.push_back("G92 X1");  // then origin moves
  text.push_back("G28");
  text.push_back("G92 X2");
  const Program program(text);
  const Whole want = whole(program);
  ASSERT_EQ(want.analysis.truncated, (std::vector<std::string>{"homeReturns", "tools", "originMoves"}));
  EXPECT_EQ(want.analysis.tool_changes, limit + 1);
  const std::size_t n = program.parsed.size();
  for (std::size_t a = 1; a < n; ++a) {
    for (std::size_t b = a; b < n; b += 7) {
      std::vector<std::size_t> cuts{a};
      if (b > a) cuts.push_back(b);
      SCOPED_TRACE(cuts_text(cuts));
      expect_pieces_give_whole(program, cuts, want);
    }
  }
}

analysis::Pass pass_over(const std::vector<std::string>& lines) {
  analysis::Pass pass;
  std::uint64_t n = 0;
  for (const auto& l : lines) pass.line(++n, text::Parsed::parse(l));
  return pass;
}

// Seeds tell apart what the lines after read differently, and only that: a
// start guessed from a lead-in that ends in the same state is a right guess,
// and a piece run from it gives what one from the true start gives.
TEST(AnalysisPieces, SeedsDifferWhereTheStateDiffers) {
  struct Pair {
    const char* what;
    std::vector<std::string> a;
    std::vector<std::string> b;
    bool same;
  };
  const Pair pairs[] = {
      {"position", {"G0 X1 Y2"}, {"G0 X1 Y3"}, false},
      {"position 0 and -0", {"G0 X0 Y2"}, {"G0 X-0 Y2"}, false},
      {"position known or not", {"G0 X1 Y2 Z3"}, {"G0 X1 Y2"}, false},
      {"tool", {"T1"}, {"T2"}, false},
      {"speed", {"S100"}, {"S200"}, false},
      {"speed 0 and -0", {"S0"}, {"S-0"}, false},
      {"feed seen", {"F100"}, {"(no feed)"}, false},
      {"modes", {"G91"}, {"G90"}, false},
      {"plane", {"G18"}, {"G17"}, false},
      {"units", {"G20"}, {"G21"}, false},
      {"first work offset", {"G55", "G54"}, {"G56", "G54"}, false},
      {"moved", {"G38.2 Z-1"}, {"G38.2"}, false},
      {"first cut", {"G0 X1 Y1", "G1 X2 Y2"}, {"G0 X1 Y1", "G0 X2 Y2", "G1"}, false},
      {"spindle", {"S10", "M3", "M5"}, {"S10", "M5"}, false},
      {"relative before first position", {"G91 G0 X1", "G90 G0 X1 Y1"}, {"G0 X1", "G0 X1 Y1"}, false},
      {"refused", {"G0 X1 Y1", "G0 X1000000", "G0 X1 Y1"}, {"G0 X1 Y1"}, false},
      {"list fill", {"G92.1", "G92.1"}, {"G92.1"}, false},
      {"tools fill", {"T1 M6", "T1"}, {"T1"}, false},
      {"same after a lead-in", {"(lead-in)", "G21 G90 G17", "G0 X1 Y2"}, {"G0 X1 Y2"}, true},
      {"same, extents and counters apart", {"G0 X500 Y-500", "G0 X1 Y2", "M2"}, {"G0 X3 Y3", "G0 X1 Y2"}, true},
      {"same, facts apart", {"S5 M3", "G0 X9 Y9", "G1 X1 Y2 F3", "G92.1"}, {"F1", "S5 M4", "G1 X1 Y2", "G92"}, true},
  };
  const std::vector<std::string> tail = {"G1 X4 Y5 F100", "G92 X0", "T7 M6", "G2 X6 Y5 I1 J0", "M3", "G55 G0 X1 Y1"};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.what);
    const auto a = pass_over(p.a);
    const auto b = pass_over(p.b);
    EXPECT_EQ(analysis::same_seed(a.seed(), b.seed()), p.same);
    EXPECT_TRUE(analysis::same_seed(a.seed(), a.seed()));
    if (!p.same) continue;
    // The tail run from b's seed, put after a, is a's lines and the tail in one pass.
    std::vector<std::string> all = p.a;
    all.insert(all.end(), tail.begin(), tail.end());
    auto guessed = analysis::Pass::from(b.seed());
    std::uint64_t n = p.a.size();
    for (const auto& l : tail) guessed.line(++n, text::Parsed::parse(l));
    auto joined = a;
    joined.append(std::move(guessed));
    EXPECT_TRUE(analysis::same_seed(joined.seed(), pass_over(all).seed()));
    expect_same(std::move(joined).finish(), pass_over(all).finish());
  }
}

}  // namespace
