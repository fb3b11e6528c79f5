// The loaded program's estimate and the figures "sender:status" carries: the
// requests made when the program or the limits change, stale results, and
// the clock following a run on a real estimate.

#include "server/native/timing.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "server/native/test_program.hpp"

namespace native::timing {
namespace {

using native::testing::program;

// Two setup lines, forty feed moves and two closing lines, 44 in all. Each zigzag step covers
// about 20.6 mm (5 across, 20 up or down), which at F600, 10 mm/s, takes at least 2 s, so the
// whole estimate is well over a minute.
std::string program_text() {
  std::string text = "G21 G90\nG0 Z5\n";
  for (int i = 0; i < 40; ++i) text += "G1 X" + std::to_string(i * 5) + " Y" + std::to_string((i % 2) * 20) + " F600\n";
  return text + "G0 Z5\nM30\n";
}

// 90.0004 s is 90000.4 ms and rounds down, while 90.0005 s sits on the half and goes up. Negative
// and NaN input become 0, and a value too large for 64 bits stays at the maximum instead of
// wrapping.
TEST(Milliseconds, RoundedHalfAwayFromZeroAndClamped) {
  EXPECT_EQ(milliseconds(90.0004), 90000u);
  EXPECT_EQ(milliseconds(90.0005), 90001u);
  EXPECT_EQ(milliseconds(-3), 0u);
  EXPECT_EQ(milliseconds(std::nan("")), 0u);
  EXPECT_EQ(milliseconds(1e30), UINT64_MAX);
}

TEST(Timing, RequestsFollowTheProgramAndTheLimitsAndStaleResultsAreDropped) {
  Timing t;
  estimate::Limits limits;
  t.limits_changed(limits);
  EXPECT_FALSE(t.take_request()) << "no program, nothing to estimate";

  // False means that no record could serve, which leaves a request waiting for take_request.
  EXPECT_FALSE(t.program_loaded(program(program_text()), limits, std::nullopt));
  auto first = t.take_request();
  ASSERT_TRUE(first);
  auto result = std::move(*first).run();
  ASSERT_TRUE(result.record);
  EXPECT_GT(result.record->estimate.totals.total(), 10);

  // Faster axes make a new request; the old result is stale once it does.
  estimate::Limits faster = limits;
  faster.max_rate = {3000, 3000, 3000};
  t.limits_changed(faster);
  auto second = t.take_request();
  ASSERT_TRUE(second);
  // The result belongs to the earlier limits, so it is turned away and decorate adds nothing to
  // the payload until the second run is accepted.
  EXPECT_FALSE(t.estimated(result));
  json::Value payload = json::Value::object();
  t.decorate(payload);
  EXPECT_EQ(::json::to_compact(payload), "{}");
  auto newer = std::move(*second).run();
  ASSERT_TRUE(t.estimated(newer));
  t.limits_changed(faster);
  EXPECT_FALSE(t.take_request()) << "the same limits ask for nothing";
  t.decorate(payload);
  EXPECT_EQ(payload["estimatedTime"], milliseconds(newer.record->estimate.totals.total()));

  // A record made with these limits serves at once; one with others does not.
  EXPECT_TRUE(t.program_loaded(program(program_text()), faster, newer.record));
  EXPECT_FALSE(t.take_request());
  // The record was made with the faster limits and these are the first ones, so it is refused and
  // a new request waits.
  EXPECT_FALSE(t.program_loaded(program(program_text()), limits, newer.record));
  EXPECT_TRUE(t.take_request());

  // An unreadable program leaves no record.
  auto broken = std::make_shared<const native::testing::MemoryProgram>("", std::string(64, '6'), false);
  EXPECT_FALSE(t.program_loaded(broken, limits, std::nullopt));
  // The run still ends normally; the failure shows only as a missing record.
  auto failed = std::move(*t.take_request()).run();
  EXPECT_FALSE(failed.record);
}

// One Timing goes through idle, running, hold, finished and idle again. The stages share its state
// and the variable before, so their order matters.
TEST(Timing, ARunFromStartToFinish) {
  Timing t;
  estimate::Limits limits;
  ASSERT_FALSE(t.program_loaded(program(program_text()), limits, std::nullopt));
  ASSERT_TRUE(t.estimated(std::move(*t.take_request()).run()));
  const auto lines = t.record()->estimate.lines;

  cnc_controller::sender::SenderReport sender;
  sender.start_line = 1;
  sender.started_at = 5000;
  native::controller::Snapshot snap;
  snap.state.status.state = "Run";
  snap.state.status.overrides = {100, 100, 100};
  // Each call decorates a fresh object, so a missing key means that decorate did not write it this
  // time.
  auto figures = [&]() {
    json::Value p = json::Value::object();
    t.decorate(p);
    return p;
  };
  // Idle: no clock yet.
  t.observe(sender, snap, 5000);
  EXPECT_FALSE(figures().contains("remainingTime"));

  snap.workflow = native::guard::Workflow::running;
  // Starting at the maximum lets the first comparison pass; after that the remaining time may
  // never rise.
  std::uint64_t before = UINT64_MAX, first = 0;
  for (std::uint64_t line = 0; line <= lines; line += 5) {
    snap.line_running = line;
    // The clock moves one second per line, faster than the roughly two seconds estimated for a
    // move.
    t.observe(sender, snap, 5000 + static_cast<std::int64_t>(line) * 1000);
    auto p = figures();
    auto remaining = p["remainingTime"].get<std::uint64_t>();
    EXPECT_LE(remaining, before) << line;
    if (line == 0) first = remaining;
    before = remaining;
    EXPECT_GE(p["progress"].get<double>(), 0);
  }
  EXPECT_LT(before, first / 2);
  // Steps of five can stop short of the end (at 40 for 44 lines), so the last line is observed
  // separately.
  snap.line_running = lines;
  t.observe(sender, snap, 5000 + static_cast<std::int64_t>(lines) * 1000);
  EXPECT_EQ(::json::to_compact(figures()["progress"]), "1");
  EXPECT_EQ(::json::to_compact(figures()["remainingTime"]), "0");
  // The figure is unsigned, so at most 0 below means exactly 0.
  before = 0;
  // A hold: the lines do not move and neither does the figure.
  snap.state.status.state = "Hold";
  t.observe(sender, snap, 900000);
  EXPECT_LE(figures()["remainingTime"].get<std::uint64_t>(), before);

  // The workflow is still running and the state still Hold here, so the finish time alone must
  // give the final figures.
  sender.finished_at = 999999;
  t.observe(sender, snap, 1000000);
  auto done = figures();
  EXPECT_EQ(::json::to_compact(done["remainingTime"]), "0");
  EXPECT_EQ(::json::to_compact(done["progress"]), "1");
  EXPECT_TRUE(done.contains("estimatedTime"));

  snap.workflow = native::guard::Workflow::idle;
  t.observe(sender, snap, 1000001);
  EXPECT_FALSE(figures().contains("progress"));
}

}  // namespace
}  // namespace native::timing
