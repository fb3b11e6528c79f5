/*
 * Runs the real menu loop and its worker thread between a scripted host and a fake desktop. The
 * host hands out snapshots from a shared script, and the desktop supplies clicks and records what
 * the loop asks of it. The loop returns only after a quit has gone through or a step has failed,
 * so each test that gets past the first icon has to arrange a Quit. The recordings are read after
 * serve has returned.
 */
#include "tray/desktop/serve.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace tray::desktop {
namespace {

using namespace std::chrono_literals;

// The host's side: the states its snapshots give, one per report, the last
// one repeated; whether a job runs; what it was asked.
struct HostScript {
  // The worker thread calls the host while the test's thread runs the desktop, so script fields
  // used during a run are read and written under this lock.
  std::mutex mutex;
  std::deque<Snapshot> snapshots;
  // Also the answer when no snapshots are scripted at all: hosted and running.
  Snapshot last{true, ServerState::Running};
  bool job = false;
  int starts = 0;
  int stops = 0;
  bool drained() {
    std::lock_guard lock(mutex);
    return snapshots.empty();
  }
};

// The host is moved into the worker. The shared pointer keeps its script within the test's reach,
// so the counts can be read after the run.
struct ScriptedHost {
  std::shared_ptr<HostScript> script;
  void start() {
    std::lock_guard lock(script->mutex);
    ++script->starts;
  }
  void stop() {
    std::lock_guard lock(script->mutex);
    ++script->stops;
  }
  // Const as the host's interface has it, yet each call uses up one scripted snapshot; the script
  // behind the pointer is not const.
  Snapshot snapshot() const {
    std::lock_guard lock(script->mutex);
    if (!script->snapshots.empty()) {
      script->last = script->snapshots.front();
      script->snapshots.pop_front();
    }
    return script->last;
  }
  void open_pairing_window() const {}
  bool job_running() const {
    std::lock_guard lock(script->mutex);
    return script->job;
  }
};

// A desktop that clicks as the test says and keeps every view it was shown.
struct FakePlatform {
  std::shared_ptr<HostScript> host;
  bool bundle = false;
  bool login_enabled = false;
  std::deque<Item> clicks;
  // Clicked once the host has given every scripted snapshot.
  std::optional<Item> when_drained;
  bool quit_from_outside = false;
  // Indexed by call: entry 0 decides the first set_login_item. Calls past the end succeed.
  std::vector<bool> login_failures;
  std::function<void()> on_warn;
  bool icon_fails = false;
  std::vector<StatusView> shown;
  std::vector<ServerState> icons;
  std::vector<std::string> warnings;
  std::vector<std::filesystem::path> revealed;
  std::vector<bool> login_calls;
  bool removed = false;
  int pumps = 0;

  support::Result<bool> set_login_item(bool enable) {
    login_calls.push_back(enable);
    const std::size_t call = login_calls.size() - 1;
    if (call < login_failures.size() && login_failures[call])
      return support::fail("could not change the login item: not allowed");
    return enable;
  }
  support::Result<std::vector<std::uint8_t>> icon(ServerState state) {
    if (icon_fails) return support::fail("the tray icon must be square");
    icons.push_back(state);
    // Every byte is the state's number, so a test can tell from a view's first byte which state
    // its icon was made for.
    return std::vector<std::uint8_t>(44 * 44 * 4, static_cast<std::uint8_t>(state));
  }
  bool pump(std::chrono::milliseconds) {
    ++pumps;
    // Ignores the loop's timeout and naps briefly, which keeps the tests fast and still gives the
    // worker time to run.
    std::this_thread::sleep_for(1ms);
    // Reset after use, so the click comes once. With no scripted snapshots it comes on the first
    // pump, behind the clicks already queued.
    if (when_drained && host->drained()) {
      clicks.push_back(*when_drained);
      when_drained.reset();
    }
    // With at least 1 ms a pump, this is reached after 200 seconds or more. It marks the test as
    // failed but does not stop the loop.
    if (pumps > 200000) ADD_FAILURE() << "the loop does not end";
    // The exchange clears the flag, so one outside quit gives one false and the loop sends one
    // Quit for it.
    return !std::exchange(quit_from_outside, false);
  }
  void warn(std::string_view text) {
    warnings.emplace_back(text);
    if (on_warn) on_warn();
  }
  void reveal(const std::filesystem::path& path) { revealed.push_back(path); }
  bool in_bundle() const { return bundle; }
  bool login_item_enabled() const { return login_enabled; }
  support::Result<void> show(const StatusView& view) {
    // A copy, because the loop goes on changing the same view between calls.
    shown.push_back(view);
    return {};
  }
  std::optional<Item> next_click() {
    if (clicks.empty()) return std::nullopt;
    auto c = clicks.front();
    clicks.pop_front();
    return c;
  }
  void remove_status_item() { removed = true; }
};
static_assert(Platform<FakePlatform>);

struct Fixture {
  std::shared_ptr<HostScript> script = std::make_shared<HostScript>();
  FakePlatform platform{script};
  support::Result<void> run() {
    // The platform is passed by reference, so its recordings stay in the fixture; the host is
    // passed by value.
    return serve(ScriptedHost{script}, "/logs/server.log", strings::kEn, platform);
  }
};

std::vector<std::string> texts_of(const StatusView& view) {
  std::vector<std::string> out;
  for (const auto& e : view.menu) out.push_back(e.kind == MenuEntry::Kind::Separator ? "-" : e.text);
  return out;
}

TEST(TrayMenu, TheMenuAsBuiltOutsideAndInsideABundle) {
  for (bool bundle : {false, true}) {
    Fixture f;
    f.platform.bundle = bundle;
    // Set in both rounds, to show that outside a bundle an enabled login item still adds no entry.
    f.platform.login_enabled = true;
    f.platform.clicks = {Item::Quit};
    ASSERT_TRUE(f.run());
    ASSERT_FALSE(f.platform.shown.empty());
    // The first view is shown before the worker exists, so no report can have altered it.
    const StatusView& first = f.platform.shown.front();
    std::vector<std::string> want = {"Vantrel \u2014 Starting", "Restart server", "-", "Open pairing window",
                                     "Show logs"};
    if (bundle) want.insert(want.end(), {"-", "Open at login"});
    want.insert(want.end(), {"-", "Quit"});
    EXPECT_EQ(texts_of(first), want) << bundle;
    EXPECT_EQ(first.tooltip, "Vantrel \u2014 Starting");
    EXPECT_EQ(f.platform.icons.front(), ServerState::Starting);
    EXPECT_FALSE(find(first.menu, Item::Status)->enabled);
    EXPECT_FALSE(find(first.menu, Item::Restart)->enabled);
    EXPECT_FALSE(find(first.menu, Item::Pairing)->enabled);
    EXPECT_TRUE(find(first.menu, Item::Logs)->enabled);
    EXPECT_TRUE(find(first.menu, Item::Quit)->enabled);
    if (bundle) {
      EXPECT_TRUE(find(first.menu, Item::Login)->checked);
      EXPECT_EQ(find(first.menu, Item::Login)->kind, MenuEntry::Kind::Check);
    } else {
      EXPECT_EQ(find(first.menu, Item::Login), nullptr);
    }
    EXPECT_TRUE(f.platform.removed);
  }
}

TEST(TrayMenu, OnlyAChangedReportRedrawsAndEachStateEnablesItsItems) {
  Fixture f;
  // Six snapshots, of which the second equals the first and is not drawn. The other five and the
  // view as built make the six rows below. Later snapshots repeat the last one and draw nothing
  // either.
  f.script->snapshots = {{true, ServerState::Running},  {true, ServerState::Running},
                         {false, ServerState::Running}, {false, ServerState::Stopped},
                         {false, ServerState::Starting}, {true, ServerState::NotResponding}};
  // Each restart is followed by one report.
  f.platform.clicks = {Item::Restart, Item::Restart, Item::Restart, Item::Restart, Item::Restart};
  // Waits for the last scripted snapshot. Its report is queued ahead of the worker's end, so the
  // loop still draws it before returning.
  f.platform.when_drained = Item::Quit;
  ASSERT_TRUE(f.run());
  struct Want {
    ServerState state;
    const char* line;
    bool restart;
    bool pairing;
  };
  const Want want[] = {
      {ServerState::Starting, "Vantrel \u2014 Starting", false, false},  // as built
      {ServerState::Running, "Vantrel \u2014 Running", true, true},
      {ServerState::Running, "Vantrel \u2014 Running", false, true},  // the hosted flag alone changed
      {ServerState::Stopped, "Vantrel \u2014 Stopped", true, false},
      {ServerState::Starting, "Vantrel \u2014 Starting", false, false},
      {ServerState::NotResponding, "Vantrel \u2014 Not responding", true, true},
  };
  ASSERT_EQ(f.platform.shown.size(), std::size(want));
  // One icon is made for each view shown, so a skipped report must not ask for an icon either.
  ASSERT_EQ(f.platform.icons.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& view = f.platform.shown[i];
    EXPECT_EQ(f.platform.icons[i], want[i].state) << i;
    EXPECT_EQ(view.icon.front(), static_cast<std::uint8_t>(want[i].state)) << i;
    EXPECT_EQ(view.tooltip, want[i].line) << i;
    EXPECT_EQ(find(view.menu, Item::Status)->text, want[i].line) << i;
    EXPECT_EQ(find(view.menu, Item::Restart)->enabled, want[i].restart) << i;
    EXPECT_EQ(find(view.menu, Item::Pairing)->enabled, want[i].pairing) << i;
  }
  // One start at launch and one for each of the five restarts.
  EXPECT_EQ(f.script->starts, 6);
  // Five stops for the restarts and one for the quit.
  EXPECT_EQ(f.script->stops, 6);
  EXPECT_TRUE(f.platform.removed);
}

TEST(TrayMenu, ARefusedQuitWarnsAndTheAppStays) {
  Fixture f;
  f.script->job = true;
  // The first pump returns false and the loop sends a Quit; the click in the same pass sends
  // another. Both meet the running job, hence two warnings.
  f.platform.quit_from_outside = true;  // SIGTERM while the job runs
  f.platform.clicks = {Item::Quit};
  // After the second alert the job has ended and Quit goes through.
  f.platform.on_warn = [&f] {
    // The first warning changes nothing, so the second request is refused as well. This runs
    // inside the loop on the test's thread, and the new click is read on the next pass.
    if (f.platform.warnings.size() != 2) return;
    std::lock_guard lock(f.script->mutex);
    f.script->job = false;
    f.platform.clicks.push_back(Item::Quit);
  };
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.platform.warnings, (std::vector<std::string>(2, std::string(strings::kEn.job_running))));
  EXPECT_EQ(f.script->starts, 1);
  // The refused quits must not have stopped the server; only the last one does.
  EXPECT_EQ(f.script->stops, 1);
  EXPECT_TRUE(f.platform.removed);
}

TEST(TrayMenu, TheLoginItemFollowsTheResultAndARefusalPutsTheMarkBack) {
  Fixture f;
  f.platform.bundle = true;
  f.platform.clicks = {Item::Login, Item::Login, Item::Logs};
  // The mark starts off. The first click asks for true and succeeds, the second asks for false and
  // fails, so the mark goes back to true.
  f.platform.login_failures = {false, true};
  f.platform.when_drained = Item::Quit;
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.platform.login_calls, (std::vector<bool>{true, false}));
  std::vector<bool> marks;
  for (const auto& view : f.platform.shown) marks.push_back(find(view.menu, Item::Login)->checked);
  // As built; after both clicks of the pass (the second, refused, set back
  // to the mark before it); and on the first report.
  ASSERT_GE(marks.size(), 3u);
  EXPECT_FALSE(marks[0]);
  EXPECT_TRUE(marks[1]);
  EXPECT_TRUE(marks[2]);
  EXPECT_TRUE(marks.back());
  // The click on Logs hands over the path given to serve, unchanged.
  EXPECT_EQ(f.platform.revealed, (std::vector<std::filesystem::path>{"/logs/server.log"}));
}

TEST(TrayMenu, AnIconThatCannotBeMadeEndsTheLoopBeforeTheServerStarts) {
  Fixture f;
  // The icon is made before the first show and before the thread is started, so the failure leaves
  // no view and no start behind.
  f.platform.icon_fails = true;
  auto result = f.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the tray icon must be square");
  EXPECT_EQ(f.script->starts, 0);
  EXPECT_TRUE(f.platform.shown.empty());
}

}  // namespace
}  // namespace tray::desktop
