// The supervisor, the channel and its sessions, and the link, against a
// small driver program written for these tests (testdata/fake_driver.py).

#include "server/driver/supervisor.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/write.hpp"
#include "server/driver/link.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"

namespace supervisor_test {

using namespace std::chrono_literals;
using driver::DriverStatus;
using driver::State;
using rt::testing::eventually;

const std::string kFake = std::string(VANTREL_SOURCE_DIR) + "/server/driver/testdata/fake_driver.py";
const std::string kKey(64, 'a');
// The interpreter itself where it is at the usual place: a wrapper found on
// the search path may take long to start.
const std::string kPython = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

// The tests lean on these numbers: the doubling test's expected gaps follow from the back-off base
// and cap, and the shutdown test's lower bound is the stop grace, so change them together.
driver::SupervisorTimings short_timings() {
  driver::SupervisorTimings t;
  t.backoff_base = 100ms;
  t.backoff_cap = 400ms;
  t.stable_after = 60s;
  // Generous where a slow start of the test driver must not count.
  t.ready_timeout = 20s;
  // Must stay below restart_after, so that a driver gone quiet is seen as degraded before it is
  // replaced.
  t.degraded_after = 600ms;
  t.restart_after = 2s;
  t.health_interval = 100ms;
  t.stop_grace = 3s;
  return t;
}

// Finds the state letter two places after the last closing parenthesis, since the command name
// before it may itself hold parentheses: in "42 (a) b) S 1" the search from the end lands on S. A
// zombie, state Z, counts as dead although its entry still exists.
bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Without a stat file to read, signal 0 delivers nothing and only tells whether the process can
  // be signalled.
  if (!stat) return ::kill(pid, 0) == 0;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// One supervisor with its channel, link and driver on a real runtime. The runtime is declared
// first and so destroyed last, after the handles and the channel that work on it.
struct Harness {
  std::unique_ptr<rt::Runtime> runtime = rt::testing::make_runtime();
  driver::channel::DriverChannel channel;
  rt::watch::Sender<bool> shutdown = rt::watch::channel(false).first;
  std::optional<driver::DriverLink> link;
  rt::JoinHandle<void> task;
  std::filesystem::path record;
  std::vector<DriverStatus> seen;  // every status the watcher saw
  // Guards seen, which the watcher fills on the runtime while the test reads it.
  std::mutex seen_mutex;
  rt::JoinHandle<void> watcher;

  // Wires the watches and the restart queue between link and supervisor, then spawns the watcher
  // ahead of the supervisor. The driver's command becomes the script, the test's own arguments and
  // the record path, in that order.
  explicit Harness(std::vector<std::string> driver_own_args, driver::SupervisorTimings timings = short_timings(),
                   std::string program = kPython) {
    ::signal(SIGPIPE, SIG_IGN);
    // Process id and counter together keep the record files apart, both between harnesses of one
    // process and between test processes running at once.
    static int counter = 0;
    record = std::filesystem::temp_directory_path() /
             ("vantrel-fake-driver-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".jsonl");
    // A leftover from an earlier process with the same id would add false starts to the counts.
    std::filesystem::remove(record);
    auto [status_tx, status_rx] = rt::watch::channel(DriverStatus{});
    auto [job_tx, job_rx] = rt::watch::channel(false);
    auto [restart_tx, restart_rx] = rt::mpsc::channel<driver::RestartReply>(4);
    link.emplace(kKey, status_rx, job_rx, restart_tx);
    driver::SupervisorSettings settings;
    settings.command.program = std::move(program);
    // Only the interpreter needs the script's path; any other program gets the remaining arguments
    // alone.
    if (settings.command.program == kPython) settings.command.args.push_back(kFake);
    for (auto& a : driver_own_args) settings.command.args.push_back(std::move(a));
    settings.command.args.push_back("--record=" + record.string());
    // The space in the path shows that each argument reaches the driver whole, not split as a
    // shell would.
    settings.driver_args = {"--config", "/tmp/some config/.cncrc", "-vv"};
    settings.key = kKey;
    settings.timings = timings;
    auto supervisor = std::make_unique<driver::Supervisor>(std::move(settings), std::move(status_tx), std::move(job_tx),
                                                           std::move(restart_rx), channel);
    auto status_seen = status_rx;
    // The lambda captures nothing and takes its state as parameters: these live in the coroutine's
    // frame, while the closure itself is gone once this statement ends.
    watcher = runtime->spawn([](Harness* h, rt::watch::Receiver<DriverStatus> rx) -> boost::asio::awaitable<void> {
      for (;;) {
        {
          std::lock_guard lock(h->seen_mutex);
          h->seen.push_back(rx.borrow_and_update());
        }
        // False once the sender is gone. The supervisor owns that sender, so the watcher ends by
        // itself after the supervisor does.
        if (!co_await rx.changed()) co_return;
      }
    }(this, status_seen));
    task = runtime->spawn(driver::Supervisor::run(std::move(supervisor), shutdown.subscribe()));
  }

  ~Harness() {
    stop();
    std::filesystem::remove(record);
  }

  // Joins the supervisor before the watcher, because the watcher runs until the supervisor's
  // status sender is destroyed. After the return, seen is complete and no longer changes.
  void stop() {
    if (!task.valid()) return;
    shutdown.send_replace(true);
    (void)task.blocking_join();
    // An empty handle makes a second call, such as the destructor's after a test's own, return at
    // once.
    task = {};
    (void)watcher.blocking_join();
  }

  // To show that a state never came, call it after stop(); before that the watcher may still add
  // statuses.
  bool ever(State s) {
    std::lock_guard lock(seen_mutex);
    for (const auto& v : seen)
      if (v.state == s) return true;
    return false;
  }

  // Reads the whole file anew on each call. The driver may be writing meanwhile, so a half-written
  // last line fails to parse and is skipped until a later call finds it whole.
  std::vector<json::Value> records() const {
    std::vector<json::Value> out;
    std::ifstream in(record);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::parse(line);
      if (v) out.push_back(*v);
    }
    return out;
  }
  // Picks the records that carry a pid, in file order, so that the size counts the driver
  // processes started and neighbours are successive starts.
  std::vector<json::Value> starts() const {
    std::vector<json::Value> out;
    for (auto& r : records())
      if (r.contains("pid")) out.push_back(r);
    return out;
  }

  bool running() const { return link->status().state == State::running; }
};

TEST(DriverSupervisor, StartsConnectsCallsRestartsAndStops) {
  Harness h({"--mode=ok"});
  // Subscribed before waiting for the running state, so that the connection event is among those
  // received.
  auto events = h.channel.subscribe();
  ASSERT_TRUE(eventually([&] { return h.running(); }));
  const auto status = h.link->status();
  ASSERT_TRUE(status.up_port());
  EXPECT_NE(status.port, 0);
  EXPECT_TRUE(eventually([&] { return h.link->job_active(); }));

  auto first = h.starts();
  ASSERT_EQ(first.size(), 1u);
  // The test's own arguments come first, then the supervisor's driver_args, then the port, which
  // must be the one published in the status.
  const std::vector<std::string> argv{"--mode=ok",
                                      "--record=" + h.record.string(),
                                      "--config",
                                      "/tmp/some config/.cncrc",
                                      "-vv",
                                      "--port",
                                      std::to_string(status.port)};
  EXPECT_EQ(first[0]["argv"].get<std::vector<std::string>>(), argv);
  EXPECT_EQ(first[0]["key"], kKey);
  EXPECT_EQ(first[0]["version"], "0.6.0");
  EXPECT_EQ(first[0]["color"], "0");

  // The connection, then the first machine event that decodes; the event
  // before the snapshot and the malformed one are dropped.
  auto next_event = [&]() -> std::optional<jobs::DriverEvent> {
    // The coroutine may hold a reference to the receiver because block_on returns only after it
    // has finished.
    return h.runtime->block_on([](rt::broadcast::Receiver<jobs::DriverEvent>& rx)
                                   -> boost::asio::awaitable<std::optional<jobs::DriverEvent>> {
      auto r = co_await rx.recv();
      if (!r) co_return std::nullopt;
      co_return std::move(*r);
    }(events));
  };
  auto connected = next_event();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(std::holds_alternative<jobs::DriverConnected>(*connected));
  EXPECT_EQ(std::get<jobs::DriverConnected>(*connected).driver, "fake 1.0");
  EXPECT_EQ(std::get<jobs::DriverConnected>(*connected).session, 1u);
  auto paused = next_event();
  ASSERT_TRUE(paused);
  ASSERT_TRUE(std::holds_alternative<jobs::MachineEvent>(*paused));
  EXPECT_EQ(std::get<jobs::MachineEvent>(*paused).name, "job.paused");
  EXPECT_EQ(json::to_compact(std::get<jobs::MachineEvent>(*paused).payload), R"({"port":"/dev/a","reason":"m0"})");

  auto call = [&](std::string command, std::chrono::milliseconds limit) {
    return h.runtime->block_on(h.channel.call(std::move(command), *json::parse(R"({"a":[1,"x"]})"), limit));
  };
  auto ping = call("ping", 10s);
  ASSERT_TRUE(ping) << ping.error().message();
  // The echoed arguments show that they crossed the channel unchanged; object keys are written in
  // sorted order.
  EXPECT_EQ(json::to_compact(*ping), R"({"args":{"a":[1,"x"]},"command":"ping"})");
  auto refused = call("fail", 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the machine driver refused (unknown_command): no such");
  auto silent = call("silent", 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "the machine driver did not answer in time");

  // A restart on request: answered once the new process runs, with a new key-less port.
  auto restarted = h.runtime->block_on(h.link->restart());
  EXPECT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(eventually([&] { return h.starts().size() == 2; }));
  // The old process must be gone, not merely replaced in the status.
  EXPECT_FALSE(process_alive(first[0]["pid"].get<pid_t>()));
  ASSERT_TRUE(eventually([&] { return h.running(); }));
  // The same channel object serves the new session, so callers need not fetch another after a
  // restart.
  auto again = call("ping", 10s);
  EXPECT_TRUE(again);

  h.stop();
  EXPECT_EQ(h.link->status().state, State::stopped);
  EXPECT_FALSE(h.link->job_active());
  for (auto& s : h.starts()) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
  // The session ends when its reader sees the driver's output close, which
  // its own task tells a moment after the exit the supervisor waited for.
  auto link_state = h.channel.link();
  EXPECT_TRUE(eventually(
      [&] { return link_state.borrow().kind == driver::channel::ChannelState::Kind::disconnected; }));
  // Without a session a call fails with its own message, not with the one for a missed time limit.
  auto late = call("ping", 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the machine driver is not connected");
  auto after = h.runtime->block_on(h.link->restart());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the driver supervisor has stopped");
}

TEST(DriverSupervisor, AProtocolMismatchIsRefusedAndTheDriverRestarted) {
  Harness h({"--mode=ok", "--protocol=2"});
  ASSERT_TRUE(eventually([&] { return h.starts().size() >= 2; }));
  std::vector<std::string> refusals;
  for (auto& r : h.records())
    if (r.contains("refused")) refusals.push_back(r["refused"].get<std::string>());
  ASSERT_FALSE(refusals.empty());
  // Compared as the raw frame, from the leading record separator (0x1e) to the closing newline, so
  // a change of framing fails here as well as a change of text.
  EXPECT_EQ(refusals[0],
            "\x1e{\"type\":\"refused\",\"protocol\":1,\"reason\":\"the core speaks driver protocol 1, driver fake 1.0 "
            "speaks 2: install matching versions\"}\n");
  h.stop();
  // Its health answers may count it running before the refusal; the
  // refusal ends the run.
  EXPECT_TRUE(h.ever(State::restarting));
  for (auto& s : h.starts()) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
}

TEST(DriverSupervisor, ADriverThatExitsAtOnceIsRestartedWithDoublingDelays) {
  Harness h({"--mode=exit_at_once"});
  // Six starts give the five gaps compared below.
  ASSERT_TRUE(eventually([&] { return h.starts().size() >= 6; }));
  h.stop();
  auto starts = h.starts();
  // In seconds: the base of 100 ms doubles to 200 and 400 ms, and the cap of 400 ms holds from
  // there on.
  const double expected[] = {0.1, 0.2, 0.4, 0.4, 0.4};
  for (std::size_t i = 0; i < 5; ++i) {
    const double gap = starts[i + 1]["t"].get<double>() - starts[i]["t"].get<double>();
    // Only a lower bound, since starting the process and a busy machine lengthen a gap. The factor
    // leaves room for uneven start-up: a delay of 0.4 s passes from 0.38 s.
    EXPECT_GE(gap, expected[i] * 0.95) << "gap " << i;
  }
  EXPECT_FALSE(h.ever(State::running));
  EXPECT_TRUE(h.ever(State::restarting));
}

// Each case has its own scope, so one harness is fully stopped before the next begins.
TEST(DriverSupervisor, UnhealthyDriversAreRestarted) {
  {
    auto t = short_timings();
    // Each start of this driver uses up the whole ready timeout, so the usual 20 s would make the
    // second start slow to come.
    t.ready_timeout = 1500ms;
    Harness never({"--mode=never_healthy"}, t);
    ASSERT_TRUE(eventually([&] { return never.starts().size() >= 2; }));
    never.stop();
    EXPECT_FALSE(never.ever(State::running));
    for (auto& s : never.starts()) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
    // Its job activity was still read.
  }
  {
    // Answers at first and then falls silent: degraded after 600 ms, replaced after 2 s. Both
    // states must have been published.
    Harness quiet({"--mode=quiet_after_ready"});
    ASSERT_TRUE(eventually([&] { return quiet.starts().size() >= 2; }));
    quiet.stop();
    EXPECT_TRUE(quiet.ever(State::running));
    EXPECT_TRUE(quiet.ever(State::degraded));
    for (auto& s : quiet.starts()) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
  }
  {
    // Here the broken channel session is what ends the run.
    Harness closed({"--mode=close_stdout"});
    ASSERT_TRUE(eventually([&] { return closed.starts().size() >= 2; }));
    closed.stop();
    for (auto& s : closed.starts()) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
  }
}

TEST(DriverSupervisor, ADriverIgnoringItsInputIsKilledAtShutdown) {
  Harness h({"--mode=ignore_stdin"});
  ASSERT_TRUE(eventually([&] { return h.running(); }));
  const auto began = std::chrono::steady_clock::now();
  h.stop();
  // Shows that the full stop grace of 3 s was granted before the driver was killed.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(h.link->status().state, State::stopped);
  for (auto& s : h.starts()) EXPECT_FALSE(process_alive(s["pid"].get<pid_t>()));
}

TEST(DriverSupervisor, APortHeldByAnotherProcessIsNotADriverThatRuns) {
  auto t = short_timings();
  t.ready_timeout = 3s;
  Harness h({"--mode=foreign_port"}, t);
  // The foreign listener answers well, but the driver is given up as never
  // ready, and started again.
  ASSERT_TRUE(eventually([&] { return h.starts().size() >= 2; }));
  h.stop();
  EXPECT_FALSE(h.ever(State::running));
}

TEST(DriverSupervisor, AMissingProgramFailsEachStartAndARestartRequestLearnsIt) {
  Harness h({}, short_timings(), "/nonexistent/vantrel-driver");
  ASSERT_TRUE(eventually([&] { return h.ever(State::restarting); }));
  // The waiting request is answered with the failed start instead of being held until some later
  // start succeeds.
  auto r = h.runtime->block_on(h.link->restart());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the driver could not be started");
  h.stop();
  EXPECT_EQ(h.link->status().state, State::stopped);
}

TEST(DriverSupervisor, TheListenerMustBeTheGroupsOwn) {
  // This process listens; a group that is not this process's does not hold it.
  auto runtime = rt::testing::make_runtime();
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back from the socket.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  EXPECT_TRUE(driver::port_held_by_group(port, ::getpgrp()));
  EXPECT_FALSE(driver::port_held_by_group(port, 1));
  acceptor.close();
  // With the listener closed nobody holds the port, so even the right group gets false.
  EXPECT_FALSE(driver::port_held_by_group(port, ::getpgrp()));
}

TEST(DriverLink, NativeModeAnswersWithoutADriver) {
  auto [health_tx, health_rx] = rt::watch::channel(*json::parse(R"({"status":"ok","jobActive":true})"));
  auto link = driver::DriverLink::native(health_rx);
  EXPECT_EQ(link.status(), (DriverStatus{State::running, 0}));
  // Port 0 is a present value here, distinct from the empty optional of a driver that is not up.
  EXPECT_EQ(link.status().up_port(), std::optional<std::uint16_t>(0));
  EXPECT_TRUE(link.key().empty());
  EXPECT_TRUE(link.job_active());
  EXPECT_EQ(json::to_compact(*link.native_health()), R"({"jobActive":true,"status":"ok"})");
  // The string "true" is not the boolean, so it does not count as an active job.
  health_tx.send_replace(*json::parse(R"({"jobActive":"true"})"));
  EXPECT_FALSE(link.job_active());
  auto runtime = rt::testing::make_runtime();
  EXPECT_TRUE(runtime->block_on(link.restart()));

  // A port stored in the status is not offered in these states, while a degraded driver below
  // still gives its own.
  for (State s : {State::starting, State::restarting, State::stopped})
    EXPECT_FALSE((DriverStatus{s, 5}.up_port()));
  EXPECT_EQ((DriverStatus{State::degraded, 5}.up_port()), std::optional<std::uint16_t>(5));
}

}  // namespace supervisor_test
