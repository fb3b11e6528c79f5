/*
 * Drives the ledger line by line, as start_line, then blocks, rests or other time, then
 * close_line, and checks the finished estimate's marks, totals and stretches. Finishing takes the
 * ledger as an rvalue, so each program gets a ledger of its own. The planner functions are also
 * checked directly, against hand-worked block times, junction speeds and axis limits. The longest
 * runs hold the queue and the marks to their bounds while the times still add up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "job-library/estimate/estimate.hpp"

namespace {

using namespace job_library::estimate;

machine::Block along_x(double length, double speed, double acceleration = 10) {
  return machine::Block{length, {1, 0, 0}, speed, acceleration};
}

// One line holding one block.
void moving_line(Ledger& ledger, const machine::Block& b, Tag tag = Tag::Feed, std::uint64_t chars = 10) {
  ledger.start_line(chars);
  ledger.block(b, tag);
  ledger.close_line();
}

TEST(EstimateLedger, AnEmptyProgramHasOneMarkAndNoTime) {
  Estimate e = Ledger(Limits{}).finish();
  ASSERT_EQ(e.marks.size(), 1u);
  EXPECT_EQ(e.marks[0], (marks::Mark{0, 0, 0, 0}));
  EXPECT_EQ(e.totals, Seconds{});
  EXPECT_EQ(e.lines, 0u);
  EXPECT_EQ(e.spacing, 0.000001);
  EXPECT_EQ(e.between(0, 10), Seconds{});
}

TEST(EstimateLedger, BlockTimesFollowTheTrapezoid) {
  struct Case {
    double length, speed, acceleration, entry_sq, exit_sq, seconds;
  };
  // Entry and exit are squared speeds, so 100 means 10 mm/s. In the fifth case 5 mm at 10 mm/s
  // take 0.5 s and braking over the last 5 mm takes 1 s. Zero length or zero speed has to give no
  // time.
  const Case cases[] = {
      {10, 10, 10, 0, 0, 2.0},            // reaches 10 mm/s after 5 mm, then brakes
      {100, 10, 10, 0, 0, 11.0},          // L/v + v/a
      {1, 10, 10, 0, 0, 2 * std::sqrt(0.1)},  // never reaches its speed: 2·√(L/a)
      {10, 10, 10, 100, 100, 1.0},        // enters and leaves at full speed
      {10, 10, 10, 100, 0, 1.5},          // enters at speed, stops at the end
      {10, 10, 0, 0, 0, 1.0},             // no acceleration limit: L/v
      {10, 10, std::nan(""), 0, 0, 1.0},
      {0, 10, 10, 0, 0, 0},
      {10, 0, 10, 0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(planner::block_time(c.length, c.speed, c.acceleration, c.entry_sq, c.exit_sq), c.seconds, 1e-12)
        << c.length << " mm at " << c.speed << " mm/s";
}

// The right angle works out as 10·√2 · 0.01 · √0.5 / (1 − √0.5) = 0.1 / 0.2929 = 0.3414 (mm/s)².
TEST(EstimateLedger, JunctionSpeedComesFromTheDeviationAndTheAxisAccelerations) {
  const std::array<double, 3> acc{10, 10, 10};
  // A right angle: s = √0.5, and the acceleration along the change of
  // direction (−1, 1)/√2 is 10·√2.
  EXPECT_NEAR(planner::junction_speed_sq({1, 0, 0}, {0, 1, 0}, acc, 10, 0.01), 0.3414213562373095, 1e-12);
  // A reversal stops.
  EXPECT_EQ(planner::junction_speed_sq({1, 0, 0}, {-1, 0, 0}, acc, 10, 0.01), 0);
  // Straight on: far above any nominal speed.
  EXPECT_GT(planner::junction_speed_sq({1, 0, 0}, {1, 0, 0}, acc, 10, 0.01), 1e5);
  // X allows 500 / 0.6 = 833 and Y 400 / 0.8 = 500, so Y decides; Z's limit of 1 has no say
  // because the direction has no Z part.
  EXPECT_EQ(planner::axis_limit({0.6, 0.8, 0}, {500, 400, 1}), 500.0);
  EXPECT_TRUE(std::isinf(planner::axis_limit({0, 0, 0}, acc)));
}

TEST(EstimateLedger, BlocksAreChargedToTheirLinesAndMarked) {
  Ledger ledger(Limits{});
  moving_line(ledger, along_x(10, 10));
  Estimate e = std::move(ledger).finish();
  EXPECT_DOUBLE_EQ(e.totals.feed, 2.0);
  EXPECT_EQ(e.totals.rapid, 0);
  EXPECT_EQ(e.totals.other, 0);
  ASSERT_EQ(e.marks.size(), 2u);
  EXPECT_EQ(e.marks[1], (marks::Mark{1, 2.0, 0, 0}));
  EXPECT_EQ(e.lines, 1u);

  // Two collinear lines run through their joint at full speed.
  Ledger two(Limits{});
  moving_line(two, along_x(10, 10), Tag::Rapid);
  moving_line(two, along_x(10, 10), Tag::Rapid);
  e = std::move(two).finish();
  // Each line takes 1 s for 5 mm of speeding up or braking and 0.5 s for 5 mm at 10 mm/s; a stop
  // at the joint would make it 4 s in all.
  EXPECT_DOUBLE_EQ(e.totals.rapid, 3.0);
  EXPECT_DOUBLE_EQ(e.between(0, 1).rapid, 1.5);
  EXPECT_DOUBLE_EQ(e.between(1, 2).rapid, 1.5);
}

TEST(EstimateLedger, AShortMovingLineTakesAtLeastTheTimeToSendIt) {
  Ledger ledger(Limits{});
  moving_line(ledger, along_x(0.000001, 1000.0 / 60), Tag::Feed, 18);
  Estimate e = std::move(ledger).finish();
  // The move itself takes 2·√(0.000001 / 10) = 0.63 ms, while 19 characters, one more than the 18
  // given, take 1.65 ms at ten bits each; the gap is booked as other time.
  EXPECT_NEAR(e.totals.feed + e.totals.other, 19.0 * 10 / 115200, 1e-15);
  EXPECT_GT(e.totals.other, 0);
}

TEST(EstimateLedger, LinesWithoutTimeFoldIntoRunsAndKeepTheQueueSmall) {
  Ledger ledger(Limits{});
  moving_line(ledger, along_x(10, 10));
  for (int i = 0; i < 100000; ++i) {
    ledger.start_line(5);
    ledger.close_line();
    ASSERT_LE(ledger.queued_lines(), 2u);
  }
  ledger.start_line(5);
  ledger.add_other(2.5);
  ledger.close_line();
  Estimate e = std::move(ledger).finish();
  EXPECT_EQ(e.lines, 100002u);
  EXPECT_DOUBLE_EQ(e.totals.other, 2.5);
  // The untimed stretch costs nothing; the dwell sits on the last line.
  EXPECT_DOUBLE_EQ(e.between(1, 100001).total(), 0);
  EXPECT_DOUBLE_EQ(e.between(100001, 100002).other, 2.5);
}

TEST(EstimateLedger, BetweenInterpolatesAndNeverGoesBackwards) {
  Ledger ledger(Limits{});
  ledger.start_line(0);
  for (int i = 0; i < 9; ++i) {
    ledger.close_line();
    ledger.start_line(0);
  }
  ledger.add_other(10);
  ledger.close_line();
  Estimate e = std::move(ledger).finish();
  // Marks at lines 0, 9 and 10: the time is interpolated over the last line.
  EXPECT_EQ(e.between(5, 5), Seconds{});
  EXPECT_EQ(e.between(7, 3), Seconds{});
  EXPECT_DOUBLE_EQ(e.between(0, 1000).other, 10);
  EXPECT_DOUBLE_EQ(e.between(9, 10).other, 10);

  // Only the marks are filled in here, so the stretches must come from them alone: 5 of the 10
  // lines get half of the 10 s, and lines past the last mark add nothing.
  Estimate hand;
  hand.marks = {{0, 0, 0, 0}, {10, 10, 0, 0}};
  EXPECT_DOUBLE_EQ(hand.between(0, 5).feed, 5);
  EXPECT_DOUBLE_EQ(hand.between(5, 10).feed, 5);
  EXPECT_DOUBLE_EQ(hand.between(10, 20).feed, 0);
}

TEST(EstimateLedger, TenThousandTimedLinesKeepAtMost4096MarksAndTheirTotals) {
  std::mt19937_64 rng(19);
  std::uniform_real_distribution<double> length(0.1, 20);
  Ledger ledger(Limits{});
  double dwell = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i % 7 == 3) {
      ledger.start_line(6);
      ledger.rest();
      ledger.add_other(0.25);
      dwell += 0.25;
      ledger.close_line();
    } else {
      std::array<double, 3> dir{i % 2 ? 1.0 : 0.0, i % 2 ? 0.0 : 1.0, 0};
      ledger.start_line(12);
      // Moves with no dwell between them alternate between X and Y, so each such joint is a right
      // angle. Even 0.1 mm at 8 mm/s takes 12.5 ms, against 1.1 ms to send 13 characters, so other
      // time holds the dwells alone.
      ledger.block(machine::Block{length(rng), dir, 8, 10}, Tag::Feed);
      ledger.close_line();
    }
    ASSERT_LE(ledger.mark_count(), 4096u);
    ASSERT_LE(ledger.queued_blocks(), 15u);
  }
  Estimate e = std::move(ledger).finish();
  EXPECT_LE(e.marks.size(), 4096u);
  EXPECT_GT(e.spacing, 0.000001);
  EXPECT_EQ(e.lines, 10000u);
  EXPECT_DOUBLE_EQ(e.totals.other, dwell);
  EXPECT_EQ(e.marks.front(), (marks::Mark{0, 0, 0, 0}));
  EXPECT_EQ(e.marks.back().line, 10000u);
  // The whole program is the totals, and stretches add up.
  const Seconds all = e.between(0, 10000);
  EXPECT_DOUBLE_EQ(all.feed, e.totals.feed);
  EXPECT_DOUBLE_EQ(all.other, e.totals.other);
  for (std::uint64_t a : {0u, 17u, 2500u, 9000u})
    for (std::uint64_t b : {a + 1, a + 333, std::uint64_t{10000}}) {
      const double split = e.between(a, b).total() + e.between(b, 10000).total();
      EXPECT_NEAR(split, e.between(a, 10000).total(), 1e-9 * all.total()) << a << " " << b;
    }
  for (std::size_t i = 1; i < e.marks.size(); ++i) {
    // Two marks on one line would leave no span to interpolate over; equal sums are fine, as
    // untimed lines add nothing.
    ASSERT_GT(e.marks[i].line, e.marks[i - 1].line);
    ASSERT_GE(e.marks[i].sum(), e.marks[i - 1].sum());
  }
}

}  // namespace
