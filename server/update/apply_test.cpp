/*
 * Runs the apply sequence against real folders, with recorded strategy calls and scripted health
 * answers in place of a server. Fixture builds a plan whose installed and staged bundles each hold
 * a one-word version file, so a test can tell from the disk which one is in place. Each test then
 * compares the end, the reason, the order of stops and starts, and the failures left in the
 * settings file. The last two tests go through run_plan and also look at the verdict and the lock.
 */
#include "server/update/apply.hpp"

#include <unistd.h>

#include <deque>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "server/runtime/runtime.hpp"
#include "server/update/settings.hpp"

namespace apply_test {

namespace fs = std::filesystem;
namespace ho = update::handover;
namespace ap = update::apply;
using namespace std::chrono_literals;
using End = ho::Verdict::End;

// A fresh folder for each instance, removed with its contents when the instance goes.
struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/apply-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Strategies that note each call and answer as told.
struct Recorder final : ap::Strategies {
  std::vector<std::string> calls;
  // Results for the coming calls, used from the front; an empty queue means success. One queued
  // failure therefore hits the first call, and later calls succeed.
  std::deque<std::expected<void, std::string>> stops, starts;
  // The apply sequence makes these calls on the blocking pool, away from the test's own thread.
  std::mutex m;
  std::expected<void, std::string> stop(const ho::Plan&) override {
    std::lock_guard l(m);
    calls.push_back("stop");
    if (stops.empty()) return {};
    auto r = stops.front();
    stops.pop_front();
    return r;
  }
  std::expected<void, std::string> start(const ho::Plan&) override {
    std::lock_guard l(m);
    calls.push_back("start");
    if (starts.empty()) return {};
    auto r = starts.front();
    starts.pop_front();
    return r;
  }
};

// The two members that the watch reads from a health answer.
json::Value health(const std::string& version, const std::string& started) {
  json::Value v = json::Value::object();
  v["version"] = version;
  v["startedAt"] = started;
  return v;
}

// Answers one after the other; the last repeats.
ap::Probe answers(std::vector<std::optional<json::Value>> list) {
  // Both are shared, so copies of the Probe go on in the same list rather than each starting from
  // its beginning.
  auto shared = std::make_shared<std::vector<std::optional<json::Value>>>(std::move(list));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next](std::uint16_t) -> boost::asio::awaitable<std::optional<json::Value>> {
    // With two answers the indexes run 0, 1, 1, 1 and so on. The list must not be empty, or size()
    // - 1 would wrap around to a huge index.
    const std::size_t i = std::min(*next, shared->size() - 1);
    ++*next;
    co_return (*shared)[i];
  };
}

struct Fixture {
  Scratch s;
  ho::Plan plan;
  Recorder strategies;
  Fixture() {
    plan.from_version = "0.6.0";
    plan.to_version = "0.7.0";
    plan.expected_core_version = "0.7.0";
    plan.strategy = ho::strategy::Launchd{"x"};
    plan.settings_file = s.dir / "vantrel-update.json";
    // Short times keep the tests quick. The limit for the first healthy answer is below one
    // second, which is why the expected reasons say "within 0s".
    plan.timings = {1s, 300ms, 200ms, 20ms};
    plan.switch_.bundle = ho::BundleSwap{s.dir / "A/V.app", s.dir / "staged/V.app", s.dir / "previous/V.app"};
    // Only the bundles at A and staged exist at the start; previous is left for the switch to
    // make.
    for (auto [p, text] : {std::pair{s.dir / "A/V.app/version", "old"}, std::pair{s.dir / "staged/V.app/version", "new"}}) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
  }
  ap::End run(ap::Probe probe) {
    auto rt = rt::Runtime::create();
    EXPECT_TRUE(rt);
    // The coroutine refers to the fixture's plan and strategies, and block_on returns once it has
    // ended, so both outlive it.
    auto end = (*rt)->block_on(ap::apply(plan, strategies, std::move(probe)));
    rt->reset();
    return end;
  }
  // Gives an empty string when the file is missing, which matches neither "old" nor "new".
  std::string installed() const {
    std::ifstream in(s.dir / "A/V.app/version");
    std::string t;
    in >> t;
    return t;
  }
  std::vector<update::settings::Failure> failed() const {
    return update::settings::SettingsFile(plan.settings_file).load().failed;
  }
};

// The miss and the 0.6.0 answer keep the first loop asking, and t1 is then taken as the start
// time. The next miss and the null fall inside the stable time, and the repeated last answer is
// the one that decides.
TEST(ApplyRun, ANewServerThatProvesItselfStaysUp) {
  Fixture f;
  // Missed and wrong answers before the last do not count.
  auto end = f.run(answers({std::nullopt, health("0.6.0", "t0"), health("0.7.0", "t1"), std::nullopt,
                            json::Value(nullptr), health("0.7.0", "t1")}));
  EXPECT_EQ(end.kind, End::up) << end.reason;
  EXPECT_EQ(f.installed(), "new");
  EXPECT_EQ(f.strategies.calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_TRUE(f.failed().empty());
}

TEST(ApplyRun, HealthFailuresRollBack) {
  struct Case {
    const char* name;
    std::vector<std::optional<json::Value>> answers;
    std::string reason;
  };
  // The first two cases never pass the first loop. The other two do, with t1: then t2 differs from
  // it and ends the watch at once, while the repeated miss lasts until the stable time is over.
  const Case cases[] = {
      {"old version throughout", {health("0.6.0", "t0")}, "0.7.0 did not answer within 0s"},
      {"no start time", {json::Value(json::Value::object({{"version", "0.7.0"}}))}, "0.7.0 did not answer within 0s"},
      {"restarted", {health("0.7.0", "t1"), health("0.7.0", "t1"), health("0.7.0", "t2")}, "0.7.0 restarted on its own"},
      {"stopped answering", {health("0.7.0", "t1"), std::nullopt}, "0.7.0 stopped answering"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto end = f.run(answers(c.answers));
    EXPECT_EQ(end.kind, End::rolled_back) << c.name;
    EXPECT_EQ(end.reason, c.reason) << c.name;
    EXPECT_EQ(f.installed(), "old") << c.name;
    // The switch back returns the new bundle to the staged folder rather than deleting it.
    EXPECT_TRUE(fs::exists(f.s.dir / "staged/V.app/version")) << c.name;
    // The second stop is for the new server, the second start for the old one.
    EXPECT_EQ(f.strategies.calls, (std::vector<std::string>{"stop", "start", "stop", "start"})) << c.name;
    auto failed = f.failed();
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].version, "0.7.0");
    EXPECT_EQ(failed[0].reason, c.reason);
  }
}

TEST(ApplyRun, AStopThatFailsSwitchesNothing) {
  Fixture f;
  f.strategies.stops.push_back(std::unexpected(std::string("x did not stop within 1s")));
  auto end = f.run(answers({health("0.7.0", "t1")}));
  EXPECT_EQ(end.kind, End::not_stopped);
  EXPECT_EQ(end.reason, "could not stop the running core: x did not stop within 1s");
  EXPECT_EQ(f.installed(), "old");
  // The start after the failed stop makes sure that the old server runs.
  EXPECT_EQ(f.strategies.calls, (std::vector<std::string>{"stop", "start"}));
  ASSERT_EQ(f.failed().size(), 1u);
  EXPECT_EQ(f.failed()[0].reason, end.reason);
}

TEST(ApplyRun, SwitchAndStartFailuresRollBackWithoutAStop) {
  {
    Fixture f;
    fs::remove_all(f.s.dir / "staged");  // the second bundle move fails
    auto end = f.run(answers({health("0.7.0", "t1")}));
    EXPECT_EQ(end.kind, End::rolled_back);
    EXPECT_TRUE(end.reason.starts_with("could not switch to 0.7.0: ")) << end.reason;
    EXPECT_EQ(f.installed(), "old");
    // The single start is the old version's, because the failed switch comes before the new one
    // would be started.
    EXPECT_EQ(f.strategies.calls, (std::vector<std::string>{"stop", "start"}));
  }
  {
    Fixture f;
    // This failure is used up by the new version's start; the queue is then empty, so the old
    // version's start succeeds.
    f.strategies.starts.push_back(std::unexpected(std::string("launchctl kickstart failed")));
    auto end = f.run(answers({health("0.7.0", "t1")}));
    EXPECT_EQ(end.kind, End::rolled_back);
    EXPECT_EQ(end.reason, "could not start 0.7.0: launchctl kickstart failed");
    EXPECT_EQ(f.installed(), "old");
    // Two starts in a row: a version that failed to start is not stopped before the switch back.
    EXPECT_EQ(f.strategies.calls, (std::vector<std::string>{"stop", "start", "start"}));
  }
}

TEST(ApplyRun, AnUnwritableSettingsFileDoesNotStopTheRollBack) {
  Fixture f;
  f.plan.settings_file = f.s.dir / "no-such-folder-file";
  fs::create_directories(f.plan.settings_file);  // a folder where the file should be
  auto end = f.run(answers({health("0.6.0", "t0")}));
  EXPECT_EQ(end.kind, End::rolled_back);
  EXPECT_EQ(f.installed(), "old");
  // The start comes after the failed record, so seeing it last shows that the sequence went on.
  EXPECT_EQ(f.strategies.calls.back(), "start");
}

// The stop is refused before anything is switched. The start that follows is also asked of the
// platform, and its outcome does not change the end or the reason.
TEST(ApplyRun, ThePlatformRefusesKindsItCannotRun) {
  Fixture f;
  f.plan.strategy = ho::strategy::Systemd{"vantrel"};
  ap::PlatformStrategies platform;
  auto rt = rt::Runtime::create();
  ASSERT_TRUE(rt);
  auto end = (*rt)->block_on(ap::apply(f.plan, platform, answers({std::nullopt})));
  rt->reset();
  EXPECT_EQ(end.kind, End::not_stopped);
  EXPECT_EQ(end.reason, "could not stop the running core: the systemd strategy is not supported yet");
  EXPECT_EQ(f.installed(), "old");
}

TEST(ApplyRun, TheCommandLeavesItsVerdictBesideThePlan) {
  Scratch s;
  ho::Plan plan;
  plan.from_version = "0.6.0";
  plan.to_version = plan.expected_core_version = "0.7.0";
  plan.strategy = ho::strategy::WindowsTask{"t"};
  plan.settings_file = s.dir / "vantrel-update.json";
  plan.log_file = s.dir / "update/update-apply.log";
  ASSERT_TRUE(plan.write(s.dir / "update/plan.json"));
  // The command's own part after the log set-up (which is process-wide and
  // stays out of the test program).
  ap::PlatformStrategies platform;
  // run_plan takes the plan as an object; the path serves to place the lock and the verdict beside
  // it.
  auto r = ap::run_plan(s.dir / "update/plan.json", plan, platform);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not stop the running core: the windows-task strategy is not supported yet");
  auto verdict = ho::read_verdict(s.dir / "update/apply-result.json");
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_EQ(verdict->end, End::not_stopped);
  EXPECT_EQ(verdict->reason, r.error().message());
  // The plan file does not exist, so run returns before it reaches the log set-up.
  EXPECT_FALSE(ap::run(s.dir / "update/none.json"));
}


// The run holds its lock from its start until its verdict is written; a
// second run on the same plan while another holds it touches nothing.
TEST(ApplyRun, TheCommandHoldsItsLockUntilItsVerdict) {
  Fixture f;
  const fs::path plan_file = f.s.dir / "update/plan.json";
  fs::create_directories(plan_file.parent_path());
  const auto lock = ho::run_lock_path(plan_file);
  const auto verdict = ho::verdict_path(plan_file);
  // Notes at each call whether the lock is held. Its stop always fails, so one run makes two
  // calls, the stop and then the start of the old server.
  struct Watching final : ap::Strategies {
    fs::path lock;
    std::vector<bool> held;
    std::expected<void, std::string> stop(const ho::Plan&) override {
      held.push_back(ho::run_lock_held(lock));
      return std::unexpected(std::string("will not stop"));
    }
    std::expected<void, std::string> start(const ho::Plan&) override {
      held.push_back(ho::run_lock_held(lock));
      return {};
    }
  };
  Watching w;
  w.lock = lock;
  EXPECT_FALSE(ap::run_plan(plan_file, f.plan, w));
  EXPECT_EQ(w.held, (std::vector<bool>{true, true}));
  // The lock is free again once run_plan has returned.
  EXPECT_FALSE(ho::run_lock_held(lock));
  ASSERT_TRUE(ho::read_verdict(verdict));

  // Removed so that a verdict found after the second run could only come from that run.
  fs::remove(verdict);
  auto other = ho::RunLock::take(lock);
  ASSERT_TRUE(other);
  Watching w2;
  w2.lock = lock;
  auto r = ap::run_plan(plan_file, f.plan, w2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another update helper holds " + lock.string());
  // Neither stop nor start was called, so the lock is taken before the sequence begins.
  EXPECT_TRUE(w2.held.empty());
  EXPECT_FALSE(fs::exists(verdict));
  EXPECT_EQ(f.installed(), "old");
}

}  // namespace apply_test
