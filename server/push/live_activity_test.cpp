/*
 * Pins down how job progress becomes Live Activity messages: the rounding of the content state,
 * the pacing of updates, the delayed remote start and the closing message. Time is passed in as
 * plain milliseconds and targets as lists, so no clock or network takes part. Each sequence
 * threads one optional LiveActivity through its calls: the first on_progress fills it, later calls
 * compare against what was last sent, and finish empties it. The order of calls within a test
 * therefore matters.
 */
#include "server/push/live_activity.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"

namespace push {
namespace {

// Leaves the byte counts and the other optional members unset, so a test sees only the effect of
// what it adds itself.
JobProgress progress_of(double fraction, std::string phase = "running") {
  JobProgress p;
  p.phase = std::move(phase);
  p.progress = fraction;
  return p;
}

// The two ticket strings differ, so comparing a send's ticket shows which of a device's tickets
// was used.
const Ticket kUpdate{"https://r.example", "u"};
const Ticket kStart{"https://r.example", "s"};

// The list order counts, since the tests expect sends in target order. In each target the start
// ticket comes before the update ticket.
std::vector<ActivityTarget> both_kinds() {
  return {ActivityTarget{"updater", std::nullopt, kUpdate}, ActivityTarget{"starter", kStart, std::nullopt},
          ActivityTarget{"both", kStart, kUpdate}};
}

TEST(ContentState, RoundsClampsAndFillsOnlyWhatItsPhaseAllows) {
  struct Case {
    JobProgress p;
    std::int64_t now;
    double progress;
    std::optional<std::int64_t> end;
  };
  // No fraction is given, so it comes from the counts: 120 / 100 = 1.2, which is clamped to 1.0.
  JobProgress lines;
  lines.phase = "running";
  lines.received = 120;
  lines.total = 100;
  // With neither a fraction nor a total, progress has to come out as 0, not as the result of
  // dividing by zero.
  JobProgress none;
  none.phase = "running";
  JobProgress two_thirds;
  two_thirds.phase = "running";
  two_thirds.received = 2;
  two_thirds.total = 3;
  auto remaining = [](double ms) {
    JobProgress p = progress_of(0.5);
    p.remaining_time = ms;
    return p;
  };
  // The same 600 ms as in the running case, so only the phase can explain the missing end.
  JobProgress paused = remaining(600);
  paused.phase = "paused";
  // The end is in whole seconds, cut and not rounded: 500 + 600 = 1100 ms gives 1, while 500 + 499
  // = 999 ms gives 0. No time remaining gives no end at all. Progress is rounded to three
  // decimals, so 0.9996 becomes 1.0 and 0.0005 becomes 0.001.
  const Case cases[] = {
      {progress_of(1.7), 0, 1.0, {}},   {progress_of(-0.2), 0, 0.0, {}}, {two_thirds, 0, 0.667, {}},
      {progress_of(0.9996), 0, 1.0, {}}, {progress_of(0.0005), 0, 0.001, {}}, {none, 0, 0.0, {}},
      {lines, 0, 1.0, {}},              {remaining(600), 500, 0.5, 1},   {remaining(499), 500, 0.5, 0},
      {remaining(0), 500, 0.5, {}},     {paused, 500, 0.5, {}},
  };
  for (const auto& c : cases) {
    auto cs = content_state_of(c.p, c.now);
    EXPECT_DOUBLE_EQ(cs.progress, c.progress);
    EXPECT_EQ(cs.estimated_end, c.end);
  }
  // An empty hold reason is kept as an empty string, the tool match is case-sensitive and falls
  // back to spindle, and piece 1 of 1 is not worth showing.
  JobProgress p = progress_of(0.1, "paused");
  p.hold_reason = "";
  p.tool = "Laser";
  p.piece = 1;
  p.piece_count = 1;
  auto cs = content_state_of(p, 0);
  EXPECT_EQ(cs.phase, Phase::paused);
  EXPECT_EQ(cs.reason, std::optional<std::string>(""));
  EXPECT_EQ(cs.tool, Tool::spindle);
  EXPECT_EQ(cs.piece, std::nullopt);
  // The hold reason is still set here, but a running phase drops it. A count above 1 lets the
  // piece through.
  p.tool = "laser";
  p.piece_count = 2;
  p.phase = "running";
  cs = content_state_of(p, 0);
  EXPECT_EQ(cs.tool, Tool::laser);
  EXPECT_EQ(cs.reason, std::nullopt);
  EXPECT_EQ(cs.piece, 1u);
  EXPECT_EQ(cs.piece_count, 2u);
}

TEST(LiveActivity, UpdatesFollowTheCadenceOfPhasePieceTimeAndProgress) {
  std::optional<LiveActivity> la;
  const std::vector<ActivityTarget> targets{ActivityTarget{"d", std::nullopt, kUpdate}};
  auto first = LiveActivity::on_progress(la, progress_of(0.1), 1'000'000, targets);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message.urgent, true);
  // Dates are in seconds: 1,000,000 ms is second 1000, and the state goes stale 300 s later.
  EXPECT_EQ(first[0].message.stale_date, 1000 + 300);
  EXPECT_EQ(first[0].message.dismissal_date, std::nullopt);
  EXPECT_EQ(first[0].kind, TicketKind::update);

  struct Step {
    std::int64_t after;  // ms since the last update sent
    double fraction;
    const char* phase;
    std::optional<bool> urgent;  // none: nothing sent
  };
  // The last sent fraction is 0.1 at first. Before 10 s even a jump to 0.6 waits; from 10 s on, a
  // gain of 0.05 is enough; 0.04 is still too little at 29,999 ms, but at 30 s a gain of 0.01 goes
  // out. After 120 s an unchanged value is sent again. A phase change goes out after 1 ms, and is
  // urgent both ways.
  const Step steps[] = {
      {9999, 0.6, "running", {}},    {10000, 0.15, "running", false}, {29999, 0.19, "running", {}},
      {30000, 0.16, "running", false}, {120000, 0.16, "running", false}, {1, 0.16, "paused", true},
      {1, 0.16, "running", true},
  };
  std::int64_t now = 1'000'000;
  std::int64_t last = now;
  for (const auto& s : steps) {
    // Counted from the last update sent, not from the previous step, because a step that sends
    // nothing leaves `last` alone.
    now = last + s.after;
    auto out = LiveActivity::on_progress(la, progress_of(s.fraction, s.phase), now, targets);
    if (!s.urgent) {
      EXPECT_TRUE(out.empty()) << s.after << " " << s.fraction;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << s.after << " " << s.fraction;
    EXPECT_EQ(out[0].message.urgent, s.urgent);
    last = now;
  }
  // A new piece is due at once, not urgent; a new piece count alone is not.
  JobProgress piece = progress_of(0.16);
  piece.piece = 1;
  piece.piece_count = 3;
  (void)LiveActivity::on_progress(la, piece, ++now, targets);
  piece.piece = 2;
  auto moved = LiveActivity::on_progress(la, piece, ++now, targets);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].message.urgent, false);
  // The piece stays at 2, so the new count has to wait for the next update that is due.
  piece.piece_count = 4;
  EXPECT_TRUE(LiveActivity::on_progress(la, piece, ++now, targets).empty());
}

TEST(LiveActivity, StartsADeviceWithOnlyAStartTicketOnceAfterTheDelay) {
  std::optional<LiveActivity> la;
  const auto targets = both_kinds();
  auto first = LiveActivity::on_progress(la, progress_of(0.1), 0, targets);
  ASSERT_EQ(first.size(), 2u);  // the two update tickets; the starter waits
  EXPECT_EQ(first[0].device_id, "updater");
  EXPECT_EQ(first[1].device_id, "both");
  // One millisecond short of the start delay, and the unchanged fraction makes no update due
  // either.
  EXPECT_TRUE(LiveActivity::on_progress(la, progress_of(0.1), 14999, targets).empty());
  // Paused: never a start.
  auto paused = LiveActivity::on_progress(la, progress_of(0.1, "paused"), 15000, targets);
  ASSERT_EQ(paused.size(), 2u);
  for (const auto& s : paused) EXPECT_EQ(s.kind, TicketKind::update);
  (void)LiveActivity::on_progress(la, progress_of(0.1), 15001, targets);  // urgent back to running, starter started
  EXPECT_TRUE(la->started.contains("starter"));
  auto later = LiveActivity::on_progress(la, progress_of(0.1), 16000, targets);
  EXPECT_TRUE(later.empty());
  // This device is reached through its update ticket, so it is not entered among the started ones.
  EXPECT_FALSE(la->started.contains("both"));

  // A start that comes when no update is due: the start pass alone.
  std::optional<LiveActivity> quiet;
  (void)LiveActivity::on_progress(quiet, progress_of(0.1), 0, targets);
  // The fraction has not moved and 120 s have not passed, so the two update tickets get nothing;
  // only the start delay has run out.
  auto start = LiveActivity::on_progress(quiet, progress_of(0.1), 15000, targets);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].device_id, "starter");
  EXPECT_EQ(start[0].kind, TicketKind::start);
  EXPECT_EQ(start[0].ticket, kStart);
  EXPECT_EQ(start[0].message.event, ActivityEvent::start);
  EXPECT_EQ(start[0].message.urgent, std::nullopt);
  EXPECT_EQ(start[0].message.stale_date, 15 + 300);
  // The record in `started` holds back a second start for the same device.
  EXPECT_TRUE(LiveActivity::on_progress(quiet, progress_of(0.1), 16000, targets).empty());
}

TEST(LiveActivity, EndsAsFinishedStoppedOrInAlarm) {
  const std::vector<ActivityTarget> targets{ActivityTarget{"d", kStart, kUpdate}};
  struct Case {
    bool alarm_first;
    bool stopped;
    Phase phase;
    double progress;
    std::int64_t dismissal;
  };
  // All cases end at 100,000 ms, which is second 100. A stopped job is dismissed at that second,
  // the others 900 s later. An alarm outranks both values of `stopped`, and only a finished job
  // has its progress raised to 1.0.
  const Case cases[] = {{false, false, Phase::finished, 1.0, 100 + 900},
                        {false, true, Phase::stopped, 0.4, 100},
                        {true, true, Phase::alarm, 0.4, 100 + 900},
                        {true, false, Phase::alarm, 0.4, 100 + 900}};
  for (const auto& c : cases) {
    std::optional<LiveActivity> la;
    JobProgress p = progress_of(0.4);
    // Gives the running state an estimated end, so that its absence from the later messages shows
    // it was cleared.
    p.remaining_time = 60000;
    (void)LiveActivity::on_progress(la, p, 1000, targets);
    if (c.alarm_first) {
      auto alarm = LiveActivity::on_alarm(la, 2000, targets);
      ASSERT_EQ(alarm.size(), 1u);
      EXPECT_EQ(alarm[0].message.content_state.phase, Phase::alarm);
      EXPECT_EQ(alarm[0].message.urgent, true);
      EXPECT_EQ(alarm[0].message.content_state.estimated_end, std::nullopt);
    }
    auto end = LiveActivity::finish(la, c.stopped, 100'000, targets);
    // The state is gone after the end, so the next job starts from nothing.
    EXPECT_FALSE(la);
    ASSERT_EQ(end.size(), 1u);
    const auto& m = end[0].message;
    EXPECT_EQ(m.event, ActivityEvent::end);
    EXPECT_EQ(m.content_state.phase, c.phase);
    EXPECT_DOUBLE_EQ(m.content_state.progress, c.progress);
    EXPECT_EQ(m.content_state.estimated_end, std::nullopt);
    EXPECT_EQ(m.dismissal_date, c.dismissal);
    EXPECT_EQ(m.stale_date, std::nullopt);
    EXPECT_EQ(m.urgent, std::nullopt);
  }
  // Without an activity there is nothing to change or end, even though a target with tickets is at
  // hand.
  std::optional<LiveActivity> none;
  EXPECT_TRUE(LiveActivity::on_alarm(none, 0, targets).empty());
  EXPECT_TRUE(LiveActivity::finish(none, false, 0, targets).empty());
}

TEST(JobProgress, ReadsThePayloadMembers) {
  auto p = JobProgress::from_json(json::Value{{"phase", "paused"}, {"received", 3}, {"total", 9}, {"holdReason", "M0"},
                                              {"tool", "laser"}, {"piece", 2}, {"pieceCount", 5},
                                              {"remainingTime", 1500.5}, {"port", "x"}});
  EXPECT_EQ(p.phase, "paused");
  // An absent fraction stays absent instead of becoming 0, which is what lets the byte counts take
  // its place. The unknown "port" member is ignored.
  EXPECT_EQ(p.progress, std::nullopt);
  EXPECT_EQ(p.received, 3u);
  EXPECT_EQ(p.total, 9u);
  EXPECT_EQ(p.hold_reason, "M0");
  EXPECT_EQ(p.piece, 2u);
  EXPECT_EQ(p.piece_count, 5u);
  EXPECT_EQ(p.remaining_time, 1500.5);
}

}  // namespace
}  // namespace push
