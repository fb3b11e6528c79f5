// The machine limits from the controller's settings, and the clock that turns
// an estimate into a remaining time and a progress during a run.

#include "job-library/estimate/job.hpp"

#include <gtest/gtest.h>

namespace job_library::estimate {
namespace {

TEST(LimitsFromSettings, UsableValuesOnlyElseTheDefaults) {
  const Limits defaults;
  struct Case {
    SettingTexts settings;
    bool connected;
    std::uint32_t baud;
    Limits expected;
  };
  auto with = [&](auto change) {
    Limits l = defaults;
    change(l);
    return l;
  };
  const Case cases[] = {
      {{}, false, 0, defaults},
      {{{"$110", " 3000 "}, {"$121", "250.5"}}, false, 0,
       with([](Limits& l) { l.max_rate[0] = 3000; l.acceleration[1] = 250.5; })},
      {{{"$110", "0"}, {"$111", "-5"}, {"$112", "fast"}, {"$120", "inf"}}, false, 0, defaults},
      {{{"$11", "0"}, {"$12", "0"}}, false, 0, with([](Limits& l) { l.junction_deviation = 0; })},
      {{{"$11", "-0.1"}, {"$12", "0.005"}}, false, 0, with([](Limits& l) { l.arc_tolerance = 0.005; })},
      {{{"$32", "1"}}, false, 0, with([](Limits& l) { l.laser = true; })},
      {{{"$32", "1.0"}}, false, 0, with([](Limits& l) { l.laser = true; })},
      {{{"$32", "2"}}, false, 0, defaults},
      {{}, false, 250000, defaults},
      {{}, true, 0, defaults},
      {{}, true, 250000, with([](Limits& l) { l.baud = 250000; })},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(limits_from_settings(c.settings, c.connected, c.baud), c.expected) << "case " << i;
  }
}

using job::JobClock;
using job::pace;

// Ten lines of 10 s feed and 2 s rapid each: 120 s in all.
Estimate even_estimate() {
  Estimate e;
  for (std::uint64_t line = 0; line <= 10; ++line)
    e.marks.push_back({line, 10.0 * static_cast<double>(line), 2.0 * static_cast<double>(line), 0});
  e.lines = 10;
  e.totals = {100, 20, 0};
  return e;
}

TEST(Pace, GrowsInOverTheFirstTwoMinutesAndIsHeld) {
  const std::tuple<double, double, double> cases[] = {
      {0, 60, 1},       {60, 0, 1},     {120, 60, 1.5},  {240, 120, 2},
      {480, 240, 2},    {1200, 120, 4}, {30, 120, 0.25}, {60, 60, 1},
  };
  for (const auto& [moving, expected, p] : cases) EXPECT_DOUBLE_EQ(pace(moving, expected), p) << moving << " " << expected;
}

TEST(JobClock, RemainingFallsAndProgressReachesOne) {
  const auto e = even_estimate();
  JobClock clock(0);
  auto first = clock.observe(e, 0, 0, true, 1, 1);
  EXPECT_DOUBLE_EQ(first.remaining, 120);
  EXPECT_DOUBLE_EQ(first.progress, 0);
  double before = first.remaining;
  // On the estimate's pace the remaining time is just what is left.
  for (std::uint64_t line = 1; line <= 10; ++line) {
    auto seen = clock.observe(e, static_cast<std::int64_t>(line) * 12000, line, true, 1, 1);
    EXPECT_LT(seen.remaining, before) << line;
    EXPECT_NEAR(seen.remaining, 120 - 12.0 * static_cast<double>(line), 1e-9) << line;
    EXPECT_NEAR(seen.progress, static_cast<double>(line) / 10, 1e-12) << line;
    before = seen.remaining;
  }
  EXPECT_DOUBLE_EQ(before, 0);
  EXPECT_DOUBLE_EQ(clock.observe(e, 200000, 10, true, 1, 1).progress, 1);
}

TEST(JobClock, ASlowMachineStretchesTheRestAndHoldsDoNotCount) {
  const auto e = even_estimate();
  JobClock slow(0);
  (void)slow.observe(e, 0, 0, true, 1, 1);
  // 5 lines (60 s expected) took 120 s: ratio 2, half grown in.
  auto seen = slow.observe(e, 120000, 5, true, 1, 1);
  EXPECT_DOUBLE_EQ(slow.moving_time(), 120);
  EXPECT_DOUBLE_EQ(slow.expected_time(), 60);
  EXPECT_DOUBLE_EQ(seen.remaining, 60 * 1.5);

  JobClock held(0);
  (void)held.observe(e, 0, 0, true, 1, 1);
  (void)held.observe(e, 10000, 1, false, 1, 1);  // the 10 s before the hold count
  (void)held.observe(e, 100000, 1, true, 1, 1);  // the 90 s held do not
  (void)held.observe(e, 110000, 2, true, 1, 1);
  EXPECT_DOUBLE_EQ(held.moving_time(), 20);
  EXPECT_DOUBLE_EQ(held.expected_time(), 24);
}

TEST(JobClock, OverridesScaleTheirPartAndTheStartLineIsTheOrigin) {
  const auto e = even_estimate();
  JobClock fast(0);
  EXPECT_DOUBLE_EQ(fast.observe(e, 0, 0, true, 2, 1).remaining, 100.0 / 2 + 20);
  JobClock rapid(0);
  EXPECT_DOUBLE_EQ(rapid.observe(e, 0, 0, true, 1, 0.5).remaining, 100 + 20 / 0.5);
  // Done at the old factor: a line run at 200 % expects half its feed time.
  JobClock mixed(0);
  (void)mixed.observe(e, 0, 0, true, 2, 1);
  (void)mixed.observe(e, 7000, 1, true, 1, 1);
  EXPECT_DOUBLE_EQ(mixed.expected_time(), 5 + 2);

  // A run from line 6: progress counts from there, and earlier lines reported
  // by the controller count as the start.
  JobClock resumed(5);
  auto at_start = resumed.observe(e, 0, 2, true, 1, 1);
  EXPECT_DOUBLE_EQ(at_start.progress, 0);
  EXPECT_DOUBLE_EQ(at_start.remaining, 60);
  EXPECT_DOUBLE_EQ(resumed.observe(e, 36000, 8, true, 1, 1).progress, 0.6);
}

}  // namespace
}  // namespace job_library::estimate
