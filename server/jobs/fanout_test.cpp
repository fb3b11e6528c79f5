/*
 * Checks the fan-out at three levels: the wording of single alerts, the reaction to a sequence of
 * events with its Live Activity state, and the running loop with real channels. The first two call
 * plain functions with fixed times. The last drives the task on a runtime and ends it once by the
 * shutdown signal and once by closing the broadcast.
 */
#include "server/jobs/fanout.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "server/pairing/service.hpp"
#include "server/push/service.hpp"
#include "server/runtime/testing.hpp"
#include "server/timefmt.hpp"

namespace jobs {
namespace {

using namespace std::chrono_literals;

MachineEvent event(std::string name, json::Value payload) { return MachineEvent{std::move(name), std::move(payload)}; }

// Joins the extras in the order they were added, so the tables below check that order as well as
// the values.
std::string extras(const push::Notification& n) {
  std::string out;
  for (const auto& [k, v] : n.extra) out += k + "=" + json::to_compact(v) + ";";
  return out;
}

TEST(JobAlert, GivesTheTitlesBodiesAndExtrasOfTheFourAlertingEvents) {
  struct Case {
    MachineEvent event;
    std::string machine;
    std::string title, body, name, extra;
    std::optional<std::string> collapse;
  };
  // The UTF-8 bytes of U+25B6, the play sign used in the pause texts.
  const std::string play = "\xE2\x96\xB6";
  // Most kinds come with and without their text. An empty text counts as missing: it gives the
  // general sentence and no extra. An empty machine name drops both the title's ending and the
  // machine extra.
  const Case cases[] = {
      {event("job.completed", {{"port", "simulator"}, {"name", "lid.nc"}}), "Shop", "Job finished on Shop",
       "lid.nc is done.", "completed", R"(machine="Shop";name="lid.nc";)", {}},
      {event("job.completed", {{"port", "p"}, {"name", ""}}), "", "Job finished", "The program ran to its last line.",
       "completed", "", {}},
      {event("job.paused", {{"port", "p"}, {"reason", "M0"}, {"message", "Tool change"}}), "", "Action needed",
       "Tool change. Press " + play + " in the app to continue.", "paused", R"(message="Tool change";)", "paused"},
      {event("job.paused", {{"port", "p"}, {"reason", "M0"}, {"message", ""}}), "Shop", "Action needed on Shop",
       "The program is paused. Press " + play + " in the app to continue.", "paused", R"(machine="Shop";)", "paused"},
      {event("job.pieceCompleted", {{"port", "p"}, {"piece", 2}, {"pieceCount", 4}}), "Shop", "Piece 2 done on Shop",
       "Next: piece 3 of 4.", "pieceCompleted", R"(machine="Shop";piece=2;pieceCount=4;)", "piece"},
      {event("job.alarm", {{"port", "p"}, {"code", 2}, {"message", "Hard limit. Rehome."}}), "", "Machine alarm",
       "Hard limit. Rehome.", "alarm", R"(message="Hard limit. Rehome.";)", {}},
      {event("job.alarm", {{"port", "p"}}), "", "Machine alarm", "The machine stopped in alarm.", "alarm", "", {}},
  };
  for (const auto& c : cases) {
    auto alert = JobAlert::of(c.event, c.machine);
    ASSERT_TRUE(alert) << c.event.name;
    EXPECT_EQ(alert->notification.title, c.title);
    EXPECT_EQ(alert->notification.body, c.body);
    EXPECT_EQ(alert->notification.event, c.name);
    EXPECT_EQ(extras(alert->notification), c.extra) << c.title;
    EXPECT_EQ(alert->notification.collapse_id, c.collapse) << c.title;
  }
  auto alert = JobAlert::of(cases[0].event, "Shop");
  // The expected text has its keys in alphabetical order, not in the order in which they are set.
  EXPECT_EQ(json::to_compact(alert->app_event()),
            R"({"body":"lid.nc is done.","event":"completed","port":"simulator","title":"Job finished on Shop"})");
  // Progress and stop events do drive the Live Activity, but neither alerts the user.
  for (const char* quiet : {"job.progress", "job.stopped", "controller.state", "sender.status", "port.opened"})
    EXPECT_FALSE(JobAlert::of(event(quiet, {{"port", "p"}}), "Shop")) << quiet;
  EXPECT_FALSE(JobAlert::of(DriverGone{}, "Shop"));
}

TEST(JobEvents, ReactsByKindAndEmptiesTheActivityOnLinkEvents) {
  // With a single target, each reaction that sends anything gives exactly one message.
  const std::vector<push::ActivityTarget> targets{
      push::ActivityTarget{"d", std::nullopt, push::Ticket{"https://r.example", "u"}}};
  JobEvents state;
  auto progress = state.react(event("job.progress", {{"phase", "running"}, {"progress", 0.2}}), 0, targets);
  // No activity is held yet, so the first progress event begins one and sends at once.
  EXPECT_EQ(progress.sends.size(), 1u);
  EXPECT_FALSE(progress.alert);
  auto paused = state.react(event("job.paused", {{"port", "p"}, {"reason", "M0"}}), 1, targets);
  // A pause alerts the user but sends no Live Activity message of its own.
  EXPECT_TRUE(paused.sends.empty());
  EXPECT_TRUE(paused.alert);
  auto other = state.react(event("sender.status", {{"port", "p"}}), 2, targets);
  EXPECT_TRUE(other.sends.empty());
  EXPECT_FALSE(other.alert);
  // Neither the pause nor the unrelated event dropped the activity, so the link event that follows
  // has something to empty.
  EXPECT_TRUE(state.activity);
  (void)state.react(DriverConnected{}, 3, targets);
  EXPECT_FALSE(state.activity);
  // The link event emptied the state, so this stop finds no activity to end.
  EXPECT_TRUE(state.react(event("job.stopped", {{"port", "p"}}), 4, targets).sends.empty());
  (void)state.react(event("job.progress", {{"phase", "running"}, {"progress", 0.2}}), 5, targets);
  // The progress event before it began a new activity, so this time the stop has one to end and
  // sends its final message.
  auto stopped = state.react(event("job.stopped", {{"port", "p"}}), 6, targets);
  ASSERT_EQ(stopped.sends.size(), 1u);
  EXPECT_EQ(stopped.sends[0].message.content_state.phase, push::Phase::stopped);
  EXPECT_FALSE(stopped.alert);
  auto completed = state.react(event("job.completed", {{"port", "p"}}), 7, targets);
  EXPECT_TRUE(completed.sends.empty());  // nothing held any more
  EXPECT_TRUE(completed.alert);
}

// The loop against a stand-in publisher: app events in order, nothing for
// quiet events, the end on shutdown and on a closed broadcast.
TEST(JobEventsRun, SendsAppEventsInOrderAndEndsOnShutdownOrClose) {
  auto runtime = rt::testing::make_runtime();
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::path(testing::TempDir()) / ("fanout-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The coroutine captures by reference, which holds because block_on returns only after it has
  // finished.
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto pairing = pairing::PairingService::start(state::CoreState::fresh(), state::StateFile(dir / "state.json"),
                                                  &timefmt::now_ms);
    auto push = std::make_shared<push::PushService>(push::RelayClient::make_default(), pairing);
    // Each round builds its own channels, as the task takes over their ends and closes them when
    // it finishes.
    for (bool by_shutdown : {true, false}) {
      auto [events_tx, events_rx] = rt::broadcast::channel<DriverEvent>(kBroadcastCapacity);
      auto [apps_tx, apps_rx] = rt::mpsc::channel<json::Value>(kQueueCapacity);
      auto [stop_tx, stop_rx] = rt::watch::channel(false);
      // The receiver exists since the channel was made, so events sent before the task first runs
      // still reach it. The clock stands at 0.
      auto task = rt::spawn(run("Shop", std::move(events_rx), std::move(apps_tx), push, [] { return std::int64_t{0}; },
                                std::move(stop_rx)));
      (void)events_tx.send(event("controller.state", {{"port", "p"}}));
      (void)events_tx.send(event("job.paused", {{"port", "p"}, {"reason", "M0"}}));
      (void)events_tx.send(event("job.progress", {{"phase", "running"}}));
      (void)events_tx.send(event("job.completed", {{"port", "p"}, {"name", "a.nc"}}));
      // Four events went in, but the controller state and the progress are quiet, so the first two
      // app events are the pause and the completion.
      auto first = co_await apps_rx.recv_for(5s);
      auto second = co_await apps_rx.recv_for(5s);
      EXPECT_TRUE(first && second);
      if (first && second) {
        EXPECT_EQ((*first)["event"], "paused");
        EXPECT_EQ((*second)["title"], "Job finished on Shop");
      }
      if (by_shutdown) stop_tx.send_replace(true);
      else {
        // Moving the sender into this block destroys it at the closing brace, which closes the
        // broadcast. In the other round it stays alive, so only the signal can end the task.
        auto gone = std::move(events_tx);
      }
      // The time limit turns a loop that does not end into a failed check instead of a test that
      // hangs.
      auto ended = co_await task.join_for(5s);
      EXPECT_TRUE(ended.has_value()) << (by_shutdown ? "shutdown" : "close");
      // Its sending end is gone with it: the apps channel closes.
      auto last = co_await apps_rx.recv_for(5s);
      EXPECT_FALSE(last.has_value());
    }
  }());
}

}  // namespace
}  // namespace jobs
