#include "job-library/estimate/machine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "job-library/test_support.hpp"

namespace {

using job_library::test_support::shell;

namespace fs = std::filesystem;
using namespace job_library::estimate;

// Axis rates high enough that a feed of 600 mm/min is not capped.
Limits fast() {
  Limits l;
  l.max_rate = {6000, 6000, 6000};
  return l;
}

Estimate run(const std::vector<std::string>& lines, const Limits& limits = fast()) {
  Estimator e(limits);
  for (const auto& l : lines) (void)e.line(l);
  return std::move(e).finish();
}

struct Closed {
  std::vector<std::string> lines;
  Seconds totals;
  Limits limits = fast();
};

TEST(Estimator, ClosedFormsOfSingleAndJoinedMoves) {
  const double corner = 1 + (10 - std::sqrt(0.3414213562373095)) / 10 +
                        (10 - 5 - (100 - 0.3414213562373095) / 20) / 10;
  Limits laser = fast();
  laser.laser = true;
  const Closed cases[] = {
      // 10 mm/s reached after 5 mm, then braking to rest.
      {{"G1 X10 F600"}, {2.0, 0, 0}},
      // Rapids at the default 500 mm/min.
      {{"G0 X10"}, {0, 2 * (500.0 / 60) / 10 + (10 - (500.0 / 60) * (500.0 / 60) / 10) / (500.0 / 60), 0}, Limits{}},
      {{"G0 X100"}, {0, 2 * (500.0 / 60) / 10 + (100 - (500.0 / 60) * (500.0 / 60) / 10) / (500.0 / 60), 0}, Limits{}},
      // Straight on through the joint at full speed.
      {{"G1 X10 F600", "X20"}, {3.0, 0, 0}},
      // A right angle slows to the junction speed.
      {{"G1 X10 F600", "Y10"}, {2 * corner, 0, 0}},
      // Dwells rest the planner first and add their seconds.
      {{"G1 X10 F600", "G4 P2.5", "X20"}, {4.0, 0, 2.5}},
      {{"G1 X10 F600", "G4 P0", "X20"}, {4.0, 0, 0}},
      // Spindle commands stop the planner, unless in laser mode; M6 always.
      {{"G1 X10 F600", "M3 S1000", "X20"}, {4.0, 0, 0}},
      {{"G1 X10 F600", "M3 S1000", "X20"}, {3.0, 0, 0}, laser},
      {{"G1 X10 F600", "M6 T1", "X20"}, {4.0, 0, 0}, laser},
      // Inches: 25.4 mm at 254 mm/min.
      {{"G20 G1 X1 F10"}, {25.4 / (254.0 / 60) + (254.0 / 60) / 10, 0, 0}},
      // Inverse time: 10 mm in 1/6 minute, 1 mm/s.
      {{"G93 G1 X10 F6"}, {10.0 + 0.1, 0, 0}},
      // Offsets: G92 rests the planner and the next move is measured from it.
      {{"G1 X10 F600", "G92 X0", "G1 X5"}, {2.0 + 2 * std::sqrt(5.0 / 10), 0, 0}},
      // A tiny move lasts as long as sending its 18 characters and line end.
      {{"G1 X0.000001 F1000"}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const Estimate e = run(c.lines, c.limits);
    if (c.lines.front() == "G1 X0.000001 F1000") {
      EXPECT_NEAR(e.totals.feed + e.totals.other, 19.0 * 10 / 115200, 1e-12);
      EXPECT_NEAR(e.totals.feed, 2 * std::sqrt(0.000001 / 10), 1e-12);
      continue;
    }
    EXPECT_NEAR(e.totals.feed, c.totals.feed, 1e-9) << c.lines.front() << " ... " << c.lines.back();
    EXPECT_NEAR(e.totals.rapid, c.totals.rapid, 1e-9) << c.lines.front();
    EXPECT_NEAR(e.totals.other, c.totals.other, 1e-9) << c.lines.front() << " ... " << c.lines.back();
    EXPECT_EQ(e.lines, c.lines.size());
  }

  // The lines of a run are charged their own share.
  const Estimate joined = run({"G1 X10 F600", "X20"});
  EXPECT_NEAR(joined.between(0, 1).feed, 1.5, 1e-9);
  EXPECT_NEAR(joined.between(1, 2).feed, 1.5, 1e-9);
  const Estimate cornered = run({"G1 X10 F600", "Y10"});
  EXPECT_NEAR(cornered.between(0, 1).feed, corner, 1e-9);
  EXPECT_NEAR(corner, 1.94327, 1e-5);
  const Estimate one = run({"G1 X10 F600"});
  ASSERT_EQ(one.marks.size(), 2u);
  EXPECT_EQ(one.marks[1].line, 1u);
  EXPECT_NEAR(one.marks[1].feed, 2.0, 1e-12);
}

TEST(Estimator, ArcsAreCutIntoChordsAsTheControllerCutsThem) {
  struct Case {
    const char* line;
    std::uint64_t chords;
  };
  // n = floor(|θ·r/2| / √((2r − tol)·tol)) with the default tolerance 0.002 mm.
  const Case cases[] = {
      {"G2 X10 Y0 I5 J0 F600", 55},
      {"G3 X10 Y0 I5 J0 F600", 55},
      {"G2 X0 Y0 I5 J0 F600", 111},   // a full circle
      {"G2 X0.001 Y0 R0.0005 F600", 1},  // never fewer than one
      {"G18 G2 X10 Z0 I5 K0 F600", 55},
      {"G19 G3 Y10 Z0 J5 K0 F600", 55},
  };
  for (const auto& c : cases) {
    Estimator e(fast());
    (void)e.line(c.line);
    EXPECT_EQ(e.ledger().blocks(), c.chords) << c.line;
  }

  // A half circle of radius 5 at 10 mm/s: 55 equal chords that end where the arc ends.
  Estimator e(fast());
  auto r = e.line("G2 X10 Y0 I5 J0 F600");
  EXPECT_FALSE(r.refusal);
  EXPECT_NEAR(r.position.x, 10, 1e-12);
  EXPECT_NEAR(r.position.y, 0, 1e-12);
  const Estimate est = std::move(e).finish();
  const double chord = 2 * 5 * std::sin(std::numbers::pi / 55 / 2);
  EXPECT_GT(est.totals.feed, 55 * chord / 10);
  EXPECT_LT(est.totals.feed, 55 * chord / 10 + 2);

  // Inverse time: the whole helix takes 1/F minutes at most speed.
  Limits l = fast();
  l.acceleration = {1e9, 1e9, 1e9};
  const Estimate inverse = run({"G93 G2 X10 Y0 I5 J0 F30"}, l);
  EXPECT_NEAR(inverse.totals.feed, 55 * chord / (5 * std::numbers::pi * 30 / 60), 1e-6);
}

TEST(Estimator, RefusedLinesTakeNoTimeAndKeepTheNumbering) {
  Estimator e(fast());
  EXPECT_FALSE(e.line("G1 X10 F600").refusal);
  auto refused = e.line("G2 X20 Y0");  // no offset, no radius
  EXPECT_EQ(refused.refusal, 35);
  EXPECT_NEAR(refused.position.x, 10, 1e-12);
  EXPECT_TRUE(e.line("G1 G1 X3").refusal);
  EXPECT_EQ(e.line("G2 X20 Y0 R1").refusal, 33);
  EXPECT_FALSE(e.line("(comment only)").refusal);
  EXPECT_FALSE(e.line("$H").refusal);
  EXPECT_FALSE(e.line("G1 X20").refusal);
  const Estimate est = std::move(e).finish();
  EXPECT_EQ(est.lines, 7u);
  EXPECT_EQ(est.between(1, 6).total(), 0);
  // Refused lines do not stop the planner: the two moves run straight through.
  EXPECT_NEAR(est.between(6, 7).feed, 1.5, 1e-9);
  EXPECT_NEAR(est.totals.feed, 3.0, 1e-9);
}

TEST(Estimator, FramesDecideWhereMovesGo) {
  Estimator e(fast());
  (void)e.line("G1 X10 F600");
  (void)e.line("G92 X0");
  auto r = e.line("G1 X5");
  EXPECT_NEAR(r.position.x, 5, 1e-12);
  r = e.line("G53 G0 X10");  // machine X10: work X0 under the G92 offset of 10
  EXPECT_NEAR(r.position.x, 0, 1e-12);
  r = e.line("G28");  // the stored G28 position is machine 0
  EXPECT_NEAR(r.position.x, -10, 1e-12);
  (void)e.line("G10 L2 P2 X100");
  r = e.line("G55 G0 X1");
  EXPECT_NEAR(r.position.x, 1, 1e-12);
  r = e.line("G91 G0 X-2");
  EXPECT_NEAR(r.position.x, -1, 1e-12);
  const Estimate est = std::move(e).finish();
  // G53 X10 (rapid 5 mm), G28 (10 mm back), G55 X1 (111 mm), G91 X-2.
  EXPECT_GT(est.between(3, 4).rapid, 0);
  EXPECT_GT(est.between(4, 5).rapid, 0);
  EXPECT_EQ(est.between(5, 6).total(), 0);
  EXPECT_GT(est.between(6, 7).rapid, 111 / 100.0);
}

// The Python checker recomputes every case from the physics of a trapezoidal
// profile and the junction formula, without the estimator's code.
TEST(Estimator, RandomMovesAgreeWithAnIndependentCalculator) {
  if (shell("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  std::mt19937_64 rng(112);
  std::uniform_real_distribution<double> coord(-50, 50);
  std::uniform_real_distribution<double> rate(600, 8000);
  std::uniform_real_distribution<double> acc(5, 800);
  std::uniform_real_distribution<double> feed(30, 9000);
  std::uniform_real_distribution<double> deviation(0.001, 0.1);
  std::ostringstream cases;
  cases.precision(17);
  for (int i = 0; i < 1000; ++i) {
    Limits l;
    l.max_rate = {rate(rng), rate(rng), rate(rng)};
    l.acceleration = {acc(rng), acc(rng), acc(rng)};
    l.junction_deviation = deviation(rng);
    // Single moves, and every fourth case a second move through a junction.
    std::vector<std::string> lines;
    const bool rapid = i % 5 == 0;
    const int moves = i % 4 == 0 ? 2 : 1;
    for (int k = 0; k < moves; ++k) {
      // Short moves often, so that many never reach their speed.
      const double scale = (i % 3 == 0) ? 0.02 : 1;
      lines.push_back(fmt::format("{} X{:.3f} Y{:.3f} Z{:.3f}{}", rapid ? "G0" : "G1", coord(rng) * scale,
                                  coord(rng) * scale, coord(rng) * scale / 5,
                                  rapid ? "" : fmt::format(" F{:.1f}", feed(rng))));
    }
    const Estimate e = run(lines, l);
    cases << l.max_rate[0] << ' ' << l.max_rate[1] << ' ' << l.max_rate[2] << ' ' << l.acceleration[0] << ' '
          << l.acceleration[1] << ' ' << l.acceleration[2] << ' ' << l.junction_deviation << ' ' << l.baud << ' '
          << moves;
    for (int k = 0; k < moves; ++k) {
      const Seconds s = e.between(k, k + 1);
      cases << " | " << lines[k] << " | " << s.feed + s.rapid + s.other;
    }
    cases << '\n';
  }
  const fs::path file = fs::path(::testing::TempDir()) / ("estimate-cases-" + std::to_string(getpid()) + ".txt");
  std::ofstream(file) << cases.str();
  const std::string script = std::string(VANTREL_SOURCE_DIR) + "/libs/job-library/checks/estimate_check.py";
  const std::string report = shell("python3 " + script + " " + file.string());
  fs::remove(file);
  EXPECT_EQ(report, "checked 1000 cases, 1250 moves, 0 differ\n");
}

}  // namespace
