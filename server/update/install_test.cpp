#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/http/https.hpp"
#include "server/logging/forked_child.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/testing.hpp"
#include "server/timefmt.hpp"
#include "server/update/handover.hpp"
#include "server/update/updater.hpp"

namespace fs = std::filesystem;

namespace update_install_test {

using namespace update;
using namespace update::updater;
using namespace std::chrono_literals;

// The two fields are atomic because the updater may read the clock on a runtime worker while the
// test thread sets it. They move apart: setting `minute` leaves `ms` alone, so a test can choose
// the time of day and still compute deadlines from a fixed `ms`.
struct InstallClock final : clock::Clock {
  std::atomic<std::int64_t> ms{1'800'000'000'000};
  std::atomic<std::uint16_t> minute{600};
  clock::Now now() const override { return {ms.load(), minute.load()}; }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a test can name a deep path in an empty folder, and
// replaces the content of a file that is already there.
void write_text(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// What the fake supervisor does with each restart request, in order; the
// last one repeats.
enum class Reply { runs, never_runs, runs_then_degrades, drop };

// The driver side of the link: a state watch, a job flag and a restart queue
// served by a small supervisor of our own.
struct FakeSupervisor {
  // Only the sending half of the channel is kept; receivers are made later with `subscribe`. The
  // first value already says running with run 1, matching `run` below.
  rt::watch::Sender<driver::DriverStatus> status{rt::watch::channel(driver::DriverStatus{driver::State::running, 4000, 1}).first};
  rt::watch::Sender<bool> job{rt::watch::channel(false).first};
  // Empty until the constructor has made the channel. Closing this queue is how a test plays a
  // supervisor that has ended, and it also lets `serve` finish.
  std::optional<rt::mpsc::Receiver<driver::RestartReply>> queue;
  std::optional<driver::DriverLink> link;
  std::vector<Reply> replies;
  std::atomic<int> requests{0};
  // Called on the runtime with the request's number, counted from 0, before any status change or
  // reply. A test uses it to change the disk in the middle of an install.
  std::function<void(int)> on_request;
  // Goes up by one with each restart, so a running status from before a restart differs from one
  // after it.
  std::uint64_t run = 1;
  std::uint16_t port = 4000;

  // The receiver stays here for `serve` and the sender moves into the link, so a restart asked for
  // through the link, or a copy of it, lands in this queue.
  FakeSupervisor() {
    auto [tx, rx] = rt::mpsc::channel<driver::RestartReply>(4);
    queue.emplace(std::move(rx));
    link.emplace("key", status.subscribe(), job.subscribe(), std::move(tx));
  }
  // Handles one request at a time until the queue is closed, when `recv` gives nothing and the
  // coroutine ends. It reads and writes members of this object, so the object must outlive the
  // runtime that runs it.
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto got = co_await queue->recv();
      if (!got) co_return;
      const int n = requests++;
      if (on_request) on_request(n);
      // With `{never_runs, runs}`, request 0 takes index 0, request 1 takes index 1, and request 2
      // is clamped to index 1 again. The empty list is handled apart because `size() - 1` would
      // wrap around.
      const Reply r = replies.empty() ? Reply::runs : replies[std::min<std::size_t>(n, replies.size() - 1)];
      ++run;
      // The starting status goes out before the reply, so whoever receives the reply finds the new
      // run number already in the watch.
      status.send_replace({driver::State::starting, port, run});
      if (r == Reply::drop) continue;  // the start failed: the reply goes unanswered
      (void)got->send(true);
      // The request was answered with true but the status stays at starting, so the updater has to
      // run into its `driver_ready_within` limit.
      if (r == Reply::never_runs) continue;
      auto pause = rt::sleep_for(20ms);
      co_await std::move(pause);
      status.send_replace({driver::State::running, port, run});
      // The driver is seen running at about 20 ms and degrades about 100 ms later. That is well
      // inside the 300 ms of `driver_stable_for`, so it has run but does not count as stable.
      if (r == Reply::runs_then_degrades) {
        auto later = rt::sleep_for(100ms);
        co_await std::move(later);
        status.send_replace({driver::State::degraded, port, run});
      }
    }
  }
};

// Owns the install tree, the data folder and the runtime. The data folder is `dir_` and the
// install root is a subfolder of it, so removing `dir_` clears both.
class InstallTest : public testing::Test {
 protected:
  // Builds the state just before an install: 0.6.0 active, an older 0.5.0 that pruning can remove,
  // and a driver already downloaded into staging.
  void SetUp() override {
    dir_ = testing_child::fresh_test_dir("install");
    runtime_ = rt::testing::make_runtime({.workers = 2});
    root_ = dir_ / "install";
    write_text(root_ / "versions" / "0.6.0" / "vantrel-core", "core");
    write_text(root_ / "versions" / "0.6.0" / "vantrel-driver", "old driver");
    write_text(root_ / "versions" / "0.6.0" / "components.json", R"({"core":"0.6.0","driver":"0.6.0"})");
    write_text(root_ / "versions" / "0.5.0" / "vantrel-driver", "older");
    // The link's target is relative to the install root, so `current()` reads back as
    // `versions/0.6.0` and not as an absolute path.
    fs::create_directory_symlink("versions/0.6.0", root_ / "current");
    write_text(dir_ / "update" / "staging" / "0.7.0" / "driver", "new driver");
  }
  // The runtime goes first, so that none of its tasks still works on the files while the folder is
  // removed.
  void TearDown() override {
    runtime_.reset();
    fs::remove_all(dir_);
  }
  // The waits are short to keep the tests quick, yet they depend on each other and on the fakes.
  // The 300 ms of stable time must outlast the supervisor's 100 ms before it degrades, and the 2 s
  // limit appears word for word in an expected error. `version` has to match the folder that
  // `current` names.
  Config config() {
    Config c;
    c.base_url = "https://127.0.0.1:1";
    c.version = "0.6.0";
    c.data_dir = dir_;
    c.layout = layout::Versions{root_};
    c.platform = Platform::linux_x64;
    c.driver_ready_within = 2s;
    c.driver_stable_for = 300ms;
    c.helper_wait = 200ms;
    c.settle_wait = 100ms;
    c.helper_window = 300ms;
    return c;
  }
  // `handover_` is read at this moment, so a test that wants a hand-over platform must set it
  // before calling `make`. Left null, it stands for a system that cannot hand over.
  std::shared_ptr<Updater> make(Config c, std::optional<driver::DriverLink> link) {
    return Updater::make(std::move(c), clock_, fetch::HttpClient(https::relay_connector()), std::move(link), handover_);
  }
  // Only names the staged path and creates nothing; the file comes from `SetUp` or from the test.
  static ReadyUpdate driver_update(const fs::path& dir) {
    return ReadyUpdate{"0.7.0", {{Component::driver, "0.7.0", dir / "update" / "staging" / "0.7.0" / "driver"}}};
  }
  // Runs an install of the update as the route would after its tests.
  void install(const std::shared_ptr<Updater>& u, ReadyUpdate update) {
    // Sets the state directly and so skips the checks of `request_install`. The gate inside the
    // install itself still runs, which is what the blocked test relies on.
    u->with_state([&](State& s) {
      s.staged = update;
      s.phase = Phase::installing;
    });
    // The permit is moved into the install, which owns it from then on. If none were free, the
    // assertion would leave only this helper and the calling test would go on.
    auto permit = u->try_permit();
    ASSERT_TRUE(permit);
    runtime_->block_on(Updater::install_with(u, std::move(update), std::move(*permit)));
    // The permit taken for this check is a temporary and is released at the end of the statement,
    // so a test can call `install` again.
    EXPECT_TRUE(u->try_permit()) << "the permit is given back";
  }
  std::string current() { return fs::read_symlink(root_ / "current").string(); }
  // Loads the file afresh on each call, so checks on it prove what was written to disk and not
  // just what the updater holds in memory.
  settings::Settings saved() { return settings::SettingsFile(dir_ / "vantrel-update.json").load(); }

  fs::path dir_;
  fs::path root_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<InstallClock> clock_ = std::make_shared<InstallClock>();
  std::shared_ptr<const handover::Handover> handover_;
};

// Wraps a plain call in a coroutine so that `block_on` can run it on the runtime, where the wait
// it starts goes on after this returns. The parameters are taken by value because the coroutine
// keeps its own copies of them.
boost::asio::awaitable<void> expect_takeover_of(std::shared_ptr<Updater> u, std::string version) {
  u->expect_takeover(version);
  co_return;
}

// Health that passes the gate. Tests copy it and change one field to produce a particular blocker.
json::Value idle_health() { return json::Value{{"status", "ok"}, {"jobActive", false}, {"machineIdle", true}}; }

// Native machine mode: the gate reads the machine's health, nothing is
// restarted, and the driver counts once it stayed up for the stable time.
TEST_F(InstallTest, NativeModeInstallsAfterTheStableTime) {
  auto [health_tx, health_rx] = rt::watch::channel(idle_health());
  auto u = make(config(), driver::DriverLink::native(health_rx));
  // Taken before the install starts, because the outcome is told while it runs and is read only
  // afterwards.
  auto outcomes = u->outcomes();
  install(u, driver_update(dir_));
  const auto s = u->snapshot();
  EXPECT_EQ(s.phase, Phase::idle) << s.last_error.value_or("");
  EXPECT_EQ(current(), "versions/0.7.0");
  EXPECT_EQ(read_text(root_ / "current" / "vantrel-driver"), "new driver");
  // Only the driver was staged, so finding the core here shows that unchanged programs are carried
  // over from 0.6.0 into the new version folder.
  EXPECT_EQ(read_text(root_ / "current" / "vantrel-core"), "core");
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.6.0")) << "the previous version stays";
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.5.0")) << "older versions are pruned";
  EXPECT_FALSE(fs::exists(dir_ / "update" / "staging"));
  EXPECT_EQ(s.installed.version, "0.7.0");
  EXPECT_FALSE(s.staged);
  EXPECT_FALSE(saved().installing) << "a driver replacement never records a pending install";
  auto told = outcomes.try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, outcome::Outcome::installed("0.6.0", "0.7.0"));
  EXPECT_FALSE(u->activity().borrow());
}

// A busy machine is not a failure. The phase becomes `waiting_for_idle` and the staged update is
// kept, and since the gate comes before any preparation there is no 0.7.0 folder to clean up.
TEST_F(InstallTest, GateBlocksBeforeAnythingIsSwitched) {
  json::Value busy = idle_health();
  busy["jobActive"] = true;
  auto [health_tx, health_rx] = rt::watch::channel(busy);
  auto u = make(config(), driver::DriverLink::native(health_rx));
  install(u, driver_update(dir_));
  const auto s = u->snapshot();
  EXPECT_EQ(s.phase, Phase::waiting_for_idle);
  EXPECT_EQ(s.waiting_for, gate::Blocker::job_active);
  EXPECT_TRUE(s.staged) << "the staged update stays";
  EXPECT_EQ(current(), "versions/0.6.0");
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.7.0"));
  // The status goes through its text form and is parsed again, so this checks what a client would
  // read: the blocker as a code with a message.
  EXPECT_EQ((*json::parse(json::to_compact(u->status())))["waitingFor"],
            (*json::parse(R"({"code":"job-active","message":"a job is running or paused"})")));
}

// Answers every GET /api/health on 127.0.0.1 with the machine idle, for as
// long as it lives: the driver program of the driver-mode runs.
struct HealthPeer {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  HealthPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which asks the kernel for any free one; `getsockname` reads back the
    // one it chose. Runs side by side therefore do not fight over a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, once the socket is listening and `port` is set, because the thread uses `fd`
    // straight away.
    thread = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        // This is the normal way out: the destructor shuts the socket down and the blocked
        // `accept` returns an error.
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        const std::string body = R"({"status":"ok","jobActive":false,"machineIdle":true})";
        // The request is read once and not looked at, so any path gets this answer. `MSG_NOSIGNAL`
        // below keeps a client that has already hung up from ending the test process with SIGPIPE.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // On Linux, closing the descriptor does not wake a thread blocked in `accept`, so the shutdown
  // comes first. The join must follow, because destroying a `std::thread` that is still joinable
  // ends the process.
  ~HealthPeer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// Adds a supervised driver to the fixture. `sup_` is used by a task on the runtime, so `TearDown`
// has to stop the runtime before the members are destroyed.
class DriverModeInstall : public InstallTest {
 protected:
  // The replies and the port are set before `serve` is spawned, since it reads them on another
  // thread. The status is sent again with the peer's port so that health requests reach `peer_`
  // and not the default 4000. A test that needs `u_` or `outcomes_` must call this first.
  void start(std::vector<Reply> replies) {
    sup_.replies = std::move(replies);
    sup_.port = peer_.port;
    sup_.status.send_replace({driver::State::running, peer_.port, 1});
    serving_ = runtime_->spawn(sup_.serve());
    u_ = make(config(), sup_.link);
    outcomes_.emplace(u_->outcomes());
  }
  void TearDown() override {
    // Closing the queue ends the wait in `serve`, then the base class stops the runtime while
    // `sup_` is still alive.
    sup_.queue->close();
    InstallTest::TearDown();
  }
  HealthPeer peer_;
  FakeSupervisor sup_;
  std::optional<rt::JoinHandle<void>> serving_;
  std::shared_ptr<Updater> u_;
  std::optional<rt::broadcast::Receiver<outcome::Outcome>> outcomes_;
};

TEST_F(DriverModeInstall, NewDriverThatRunsIsKeptAndPriorVersionsPruned) {
  start({Reply::runs});
  install(u_, driver_update(dir_));
  const auto s = u_->snapshot();
  EXPECT_EQ(s.phase, Phase::idle) << s.last_error.value_or("");
  EXPECT_EQ(sup_.requests.load(), 1);
  EXPECT_EQ(current(), "versions/0.7.0");
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.5.0"));
  // The new folder lists a version for each component: the driver moves to 0.7.0 while the core,
  // which was carried over, stays at 0.6.0.
  EXPECT_EQ(layout::read_components(root_ / "versions" / "0.7.0"),
            (std::map<Component, std::string>{{Component::core, "0.6.0"}, {Component::driver, "0.7.0"}}));
  auto told = outcomes_->try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, outcome::Outcome::Kind::installed);
}

// A new driver that fails is rolled back: the link goes back, the old driver
// is started again, the new folder goes, the devices hear of it and the
// version is not tried again.
TEST_F(DriverModeInstall, NewDriverThatFailsIsRolledBack) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string error;
  };
  // In each row the first reply is for the new driver and the second for the old one started again
  // during the rollback. The second is `runs` throughout, so only the first decides the error.
  const Case cases[] = {
      {"never runs", {Reply::never_runs, Reply::runs}, "the driver did not answer within 2s"},
      {"degrades at once", {Reply::runs_then_degrades, Reply::runs}, "the driver stopped right after starting"},
      {"cannot be started", {Reply::drop, Reply::runs}, "the driver could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One updater serves all three rounds, and a round ends with 0.7.0 recorded as failed. The
    // record has to go from the file here and from memory below, or the next round would not start
    // clean and the count of one failure would not hold.
    fs::remove(dir_ / "vantrel-update.json");
    write_text(dir_ / "update" / "staging" / "0.7.0" / "driver", "new driver");
    sup_.requests = 0;
    sup_.replies = c.replies;
    // Only the first round starts the supervisor and the updater; later ones reuse them with the
    // new replies and a request count set back to 0.
    if (!u_) start(c.replies);
    u_->with_state([](State& s) { s.settings.failed.clear(); });
    install(u_, driver_update(dir_));
    const auto s = u_->snapshot();
    EXPECT_EQ(s.phase, Phase::failed);
    EXPECT_EQ(s.last_error, c.error);
    EXPECT_EQ(sup_.requests.load(), 2) << "the old driver is restarted too";
    EXPECT_EQ(current(), "versions/0.6.0");
    EXPECT_FALSE(fs::exists(root_ / "versions" / "0.7.0"));
    EXPECT_FALSE(s.staged);
    const auto file = saved();
    ASSERT_EQ(file.failed.size(), 1u);
    EXPECT_EQ(file.failed[0].version, "0.7.0");
    // The recorded reason is the same text as `last_error`, so what the file keeps matches what
    // the state reports.
    EXPECT_EQ(file.failed[0].reason, c.error);
    auto told = outcomes_->try_recv();
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, outcome::Outcome::rolled_back("0.6.0", "0.7.0"));
  }
}

TEST_F(DriverModeInstall, AFailedSwitchBackKeepsTheNewFolderThatCurrentNamesAndSaysSo) {
  start({Reply::never_runs, Reply::runs});
  // While the first restart runs, something takes the switch's temporary
  // name with a folder that cannot be removed: the switch back fails.
  sup_.on_request = [this](int n) {
    // Request 0 arrives when `current` already names 0.7.0, so the first switch is over and only
    // the switch back meets the obstacle. The file inside matters: a plain remove refuses a folder
    // that is not empty.
    if (n == 0) write_text(root_ / "current.switching" / "held", "x");
  };
  install(u_, driver_update(dir_));
  const auto s = u_->snapshot();
  EXPECT_EQ(s.phase, Phase::failed);
  // The new folder must stay here, unlike in an ordinary rollback, because the link still points
  // at it and removing it would leave `current` dangling.
  EXPECT_EQ(current(), "versions/0.7.0");
  EXPECT_TRUE(fs::exists(root_ / "current" / "vantrel-driver")) << "current still names a driver";
  ASSERT_TRUE(s.last_error);
  EXPECT_TRUE(s.last_error->starts_with("the driver did not answer within 2s; switching back to versions/0.6.0 failed"))
      << *s.last_error;
  EXPECT_NE(s.last_error->find("so versions/0.7.0 stays installed"), std::string::npos) << *s.last_error;
}

TEST_F(DriverModeInstall, ASupervisorThatEndedFailsBothRestarts) {
  start({Reply::runs});
  // With the receiving end closed, neither the restart of the new driver nor the one after the
  // rollback can be delivered. The link still goes back to 0.6.0 and the version is still recorded
  // as failed.
  sup_.queue->close();
  install(u_, driver_update(dir_));
  const auto s = u_->snapshot();
  EXPECT_EQ(s.phase, Phase::failed);
  EXPECT_EQ(s.last_error, "the driver supervisor has stopped");
  EXPECT_EQ(current(), "versions/0.6.0");
  EXPECT_TRUE(saved().has_failed("0.7.0"));
}

TEST_F(InstallTest, FailuresThatAreNotRecordedWaitForTheNextWindow) {
  struct Case {
    std::uint16_t minute;
    std::uint16_t start;
    std::uint16_t end;
    std::int64_t wait_minutes;
  };
  // Times are minutes of the day, and the wait is what is left of the current window. At 210 in
  // 120 to 300 that is 300 - 210 = 90. At 330 the window is over, so the wait is 0. At 1380 in
  // 1320 to 120 the window crosses midnight: 60 minutes to 1440 plus 120 makes 180.
  const Case cases[] = {{210, 120, 300, 90}, {330, 120, 300, 0}, {1380, 1320, 120, 180}};
  for (const auto& c : cases) {
    Config cfg = config();
    // No platform makes the install fail for a reason that lies with this system and not with the
    // release, so 0.7.0 must not land in the failed list.
    cfg.platform.reset();
    auto u = make(cfg, std::nullopt);
    u->with_state([&](State& s) { s.settings.window = settings::Window{c.start, c.end}; });
    clock_->minute = c.minute;
    install(u, driver_update(dir_));
    const auto s = u->snapshot();
    EXPECT_EQ(s.phase, Phase::failed);
    EXPECT_EQ(s.last_error, "unsupported platform");
    EXPECT_EQ(s.install_not_before, clock_->ms + c.wait_minutes * 60'000) << c.minute;
    EXPECT_TRUE(s.staged) << "kept for a later try";
    EXPECT_TRUE(saved().failed.empty());
  }
  // The layout's own refusal: not recorded either.
  auto [health_tx, health_rx] = rt::watch::channel(idle_health());
  auto u = make(config(), driver::DriverLink::native(health_rx));
  // The version is the installed one although the staged path says 0.7.0: the refusal goes by the
  // version, not by the path.
  ReadyUpdate same{"0.6.0", {{Component::driver, "0.6.0", dir_ / "update" / "staging" / "0.7.0" / "driver"}}};
  install(u, same);
  EXPECT_EQ(u->snapshot().last_error, "cannot prepare version 0.6.0: version 0.6.0 is the one installed");
  EXPECT_TRUE(saved().failed.empty());
  // An update with no files at all goes to the driver replacement too.
  install(u, ReadyUpdate{"0.7.0", {}});
  EXPECT_EQ(u->snapshot().last_error, "no driver staged");
}

// `handover_` is left null. Replacing the core needs a hand-over, which a driver update does not,
// so this fails with nothing prepared, nothing pending and no mark against the version.
TEST_F(InstallTest, AProgramUpdateWithoutAHandOverPlatformFailsWithoutRecord) {
  auto [health_tx, health_rx] = rt::watch::channel(idle_health());
  auto u = make(config(), driver::DriverLink::native(health_rx));
  write_text(dir_ / "update" / "staging" / "0.7.0" / "core", "new core");
  install(u, ReadyUpdate{"0.7.0", {{Component::core, "0.7.0", dir_ / "update" / "staging" / "0.7.0" / "core"}}});
  const auto s = u->snapshot();
  EXPECT_EQ(s.phase, Phase::failed);
  EXPECT_EQ(s.last_error, "this system has no way to hand the server over to its update");
  EXPECT_EQ(current(), "versions/0.6.0");
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.7.0"));
  EXPECT_TRUE(saved().failed.empty());
  EXPECT_FALSE(saved().installing);
}

// A platform that hands over by recording what it was asked.
struct FakeHandover final : handover::Handover {
  // What `strategy` returns. Tests keep their own pointer to the fake and change this after the
  // updater was made, which takes effect because both share one object.
  std::expected<handover::Strategy, std::string> answer = handover::Strategy{handover::strategy::Systemd{"vantrel"}};
  std::optional<std::string> launch_error;
  // Mutable because `launch` is const in the interface, yet the fake has to note its calls.
  mutable std::vector<std::pair<fs::path, fs::path>> launched;
  std::expected<handover::Strategy, std::string> strategy() const override { return answer; }
  std::expected<fs::path, std::string> stage_app(const fs::path&, const fs::path&) const override {
    return std::unexpected(std::string("no apps here"));
  }
  std::expected<void, std::string> launch(const fs::path& helper, const fs::path& plan) const override {
    // Noted before the error is returned, so a launch that fails is recorded as well.
    launched.emplace_back(helper, plan);
    if (launch_error) return std::unexpected(*launch_error);
    return {};
  }
};

TEST_F(InstallTest, AProgramUpdateIsPreparedAndHandedOver) {
  auto fake = std::make_shared<FakeHandover>();
  handover_ = fake;
  write_text(dir_ / "bin" / "vantrel-core", "the running program");
  Config cfg = config();
  // The helper is a copy of this running program, not of the new one, which is why its content is
  // compared with this file below.
  cfg.current_exe = dir_ / "bin" / "vantrel-core";
  cfg.port = 8123;
  // Long enough that the wait for the helper cannot expire and turn the phase to failed while the
  // checks below run.
  cfg.helper_wait = 60s;
  auto [health_tx, health_rx] = rt::watch::channel(idle_health());
  auto u = make(cfg, driver::DriverLink::native(health_rx));
  write_text(dir_ / "update" / "staging" / "0.7.0" / "core", "new core");
  // The release is 0.7.0 but its core says 0.7.1. The difference shows that the plan takes
  // `to_version` from the release and `expected_core_version` from the component.
  const ReadyUpdate update{"0.7.0", {{Component::core, "0.7.1", dir_ / "update" / "staging" / "0.7.0" / "core"}}};
  install(u, update);
  auto s = u->snapshot();
  // A successful launch leaves the phase at installing, because the outcome is not known yet: the
  // helper still has to switch the link, and the pending record is what a restarted server
  // settles.
  EXPECT_EQ(s.phase, Phase::installing) << s.last_error.value_or("");
  EXPECT_EQ(u->activity().borrow(), "installing");
  ASSERT_EQ(fake->launched.size(), 1u);
  EXPECT_EQ(fake->launched[0].first, dir_ / "update" / "helper" / "vantrel-core");
  EXPECT_EQ(read_text(fake->launched[0].first), "the running program");
  const auto plan = handover::Plan::read(dir_ / "update" / "plan.json");
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(plan->from_version, "0.6.0");
  EXPECT_EQ(plan->to_version, "0.7.0");
  EXPECT_EQ(plan->expected_core_version, "0.7.1");
  EXPECT_EQ(plan->health_port, 8123);
  ASSERT_EQ(plan->switch_.links.size(), 1u);
  EXPECT_EQ(plan->switch_.links[0], (handover::LinkSwitch{root_ / "current", "versions/0.6.0", "versions/0.7.0"}));
  EXPECT_EQ(current(), "versions/0.6.0") << "the helper switches, not the server";
  EXPECT_EQ(read_text(root_ / "versions" / "0.7.0" / "vantrel-core"), "new core");
  EXPECT_EQ(saved().installing, (settings::PendingInstall{"0.6.0", "0.7.0"}));
  EXPECT_EQ(runtime_->block_on(Updater::local(u)).handover, "0.7.0");

  // A launch that fails: nothing stays pending, the prepared version goes,
  // the plan stays; tried again after the window.
  fake->launch_error = "vantrel-core: permission denied";
  u->with_state([](State& st) { st.phase = Phase::ready; });
  // The first hand-over left `versions/0.7.0` in place, so this run also shows that a version can
  // be prepared again over its own folder.
  install(u, update);
  s = u->snapshot();
  EXPECT_EQ(s.phase, Phase::failed);
  EXPECT_EQ(s.last_error, "cannot hand over: vantrel-core: permission denied");
  EXPECT_FALSE(saved().installing);
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.7.0"));
  EXPECT_TRUE(fs::exists(dir_ / "update" / "plan.json"));
  EXPECT_TRUE(saved().failed.empty());
}

TEST_F(InstallTest, AStrategyRefusedForAnAdministratorIsTold) {
  auto fake = std::make_shared<FakeHandover>();
  fake->answer = std::unexpected(std::string("needs-admin: /Applications/V.app cannot be replaced by this user"));
  handover_ = fake;
  auto u = make(config(), std::nullopt);
  // This file is never created: the question is answered from the component and the strategy
  // alone.
  const std::vector<StagedComponent> core{{Component::core, "0.7.0", dir_ / "core"}};
  EXPECT_EQ(u->needs_admin(core), "needs-admin: /Applications/V.app cannot be replaced by this user");
  EXPECT_EQ(u->needs_admin(driver_update(dir_).components), std::nullopt) << "a driver needs no administrator";
  // One letter short of the `needs-admin` marker. Other refusals must not be shown as a request
  // for an administrator, so the answer is empty.
  fake->answer = std::unexpected(std::string("needs-admi"));
  EXPECT_EQ(u->needs_admin(core), std::nullopt);
}

// The install route's tests, in their order.
TEST_F(InstallTest, InstallRequestsAreRefusedForEachReason) {
  auto [health_tx, health_rx] = rt::watch::channel(idle_health());
  auto u = make(config(), driver::DriverLink::native(health_rx));
  // `ack` says that the user accepts recent manual activity. The call returns when the request is
  // accepted or refused; an accepted install goes on in the background.
  auto ask = [&](bool ack) { return runtime_->block_on(Updater::request_install(u, ack)); };
  auto refused = ask(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "nothing-to-install");
  EXPECT_EQ(refused.error().message(), "no verified update is ready");

  u->with_state([&](State& s) {
    s.staged = driver_update(dir_);
    s.phase = Phase::ready;
  });
  {
    // Holding the permit plays an install already under way. The block ends its life, or each
    // later request would be refused as busy too.
    auto held = u->try_permit();
    auto busy = ask(false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code(), "busy");
  }
  json::Value jog = idle_health();
  // One minute before the fake clock's time, which the gate still counts as recent. It has to be
  // taken from `clock_`, since the updater does not use the real time here.
  jog["lastManualActivityAt"] = timefmt::iso(clock_->ms - 60'000);
  health_tx.send_replace(jog);
  auto recent = ask(false);
  ASSERT_FALSE(recent);
  EXPECT_EQ(recent.error().code(), "recent-manual-activity");
  EXPECT_EQ(recent.error().message(), "the machine was used by hand moments ago");
  EXPECT_EQ(u->snapshot().phase, Phase::ready) << "a blocked request changes no phase";

  // Has both the recent activity and a running job, so an acknowledgement that wrongly covered
  // everything would let this request through.
  json::Value job = jog;
  job["jobActive"] = true;
  health_tx.send_replace(job);
  auto active = ask(true);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().code(), "job-active") << "only the recent activity can be acknowledged";

  health_tx.send_replace(jog);
  ASSERT_TRUE(ask(true));
  // The accepted request returned while the install was still to finish, so the test polls until
  // the phase is idle again.
  EXPECT_TRUE(rt::testing::eventually([&] { return u->snapshot().phase == Phase::idle; }))
      << u->snapshot().last_error.value_or("");
  EXPECT_EQ(current(), "versions/0.7.0") << "the acknowledged install passed the install's own gate";

  Config none = config();
  none.platform.reset();
  // A data folder of its own keeps this updater away from the settings the first one saved.
  // Nothing is staged in it either, so the message also shows that the unmanaged check comes
  // before the one for a ready update.
  none.data_dir = dir_ / "other";
  auto n = make(none, std::nullopt);
  auto unmanaged = runtime_->block_on(Updater::request_install(n, false));
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(unmanaged.error().message(),
            "this install is not managed by the updater: no updates are published for this system");
}

// The permit alone cannot guard a hand-over, since it is given back once the helper is launched.
// The phase has to refuse the second request, even with the machine idle and the permit free.
TEST_F(InstallTest, NoSecondInstallWhileAHandOverRuns) {
  auto [health_tx, health_rx] = rt::watch::channel(idle_health());
  auto u = make(config(), driver::DriverLink::native(health_rx));
  u->with_state([&](State& s) {
    s.staged = driver_update(dir_);
    s.phase = Phase::installing;  // handed over: the permit is free again
  });
  auto refused = runtime_->block_on(Updater::request_install(u, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "busy");
  auto local = runtime_->block_on(Updater::local(u));
  EXPECT_EQ(local.handover, "0.7.0");
  EXPECT_FALSE(local.blocker);
}

TEST_F(InstallTest, HelperThatNeverTakesOverFailsTheInstall) {
  auto u = make(config(), std::nullopt);
  u->with_state([&](State& s) {
    s.phase = Phase::installing;
    // Set in memory as a hand-over would leave it; the failed wait must clear it and save that.
    s.settings.installing = settings::PendingInstall{"0.6.0", "0.7.0"};
  });
  runtime_->block_on(expect_takeover_of(u, "0.7.0"));
  ASSERT_TRUE(rt::testing::eventually([&] { return u->snapshot().phase == Phase::failed; }));
  const auto s = u->snapshot();
  // The 200 ms of `helper_wait` are printed in whole seconds, hence 0s.
  EXPECT_EQ(s.last_error, "the update helper did not take over within 0s; 0.7.0 was not installed");
  EXPECT_FALSE(saved().installing);

  // A second hand-over meanwhile: the first wait does nothing.
  u->with_state([&](State& st) { st.phase = Phase::installing; st.last_error.reset(); });
  runtime_->block_on(expect_takeover_of(u, "0.7.0"));
  // The wait for 0.7.0 started first and would expire first. If it still acted, the error would
  // name 0.7.0, so seeing 0.7.1 proves that the later call replaced it.
  runtime_->block_on(expect_takeover_of(u, "0.7.1"));
  ASSERT_TRUE(rt::testing::eventually([&] { return u->snapshot().phase == Phase::failed; }));
  EXPECT_EQ(u->snapshot().last_error, "the update helper did not take over within 0s; 0.7.1 was not installed");
}

// After a restart: the recorded install and the running version tell the
// outcome; "installed" waits for the helper's verdict or its whole window.
TEST_F(InstallTest, SettleTellsTheOutcomeOfTheRecordedInstall) {
  struct Case {
    const char* name;
    std::string running;
    std::optional<handover::Verdict::End> verdict;
    outcome::Outcome::Kind want;
  };
  // A verdict outranks the running version, as the third row shows. Without one, the running
  // version decides: equal to the recorded target means installed, anything else means rolled
  // back. No row holds the helper's lock, so none of them models a helper still at work.
  const Case cases[] = {
      {"running the new version, helper says installed", "0.7.0", handover::Verdict::End::up,
       outcome::Outcome::Kind::installed},
      {"running the new version, no verdict", "0.7.0", std::nullopt, outcome::Outcome::Kind::installed},
      {"running the new version, helper rolled back", "0.7.0", handover::Verdict::End::rolled_back,
       outcome::Outcome::Kind::rolled_back},
      {"running the old version", "0.6.0", std::nullopt, outcome::Outcome::Kind::rolled_back},
      {"another case of letters", "0.7.0-RC", std::nullopt, outcome::Outcome::Kind::rolled_back},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    // Each case gets its own data folder, so a record or verdict from one cannot settle the next.
    cfg.data_dir = dir_ / fmt::format("settle{}", n++);
    cfg.version = c.running;
    settings::Settings st;
    // For the last row the record says `0.7.0-rc` while `0.7.0-RC` runs. Versions are compared
    // letter for letter, so this is not the recorded target and counts as rolled back.
    st.installing = settings::PendingInstall{"0.6.0", c.running == "0.7.0-RC" ? "0.7.0-rc" : "0.7.0"};
    write_text(cfg.data_dir / "vantrel-update.json", settings::to_text(st));
    // The verdict's path is derived from the plan's, so the helper and the restarted server find
    // the same file from the plan alone.
    const auto verdict_file = handover::verdict_path(cfg.data_dir / "update" / handover::kPlanFile);
    if (c.verdict) {
      fs::create_directories(verdict_file.parent_path());
      ASSERT_TRUE(handover::write_verdict(
          verdict_file, handover::Verdict{*c.verdict, "0.6.0", "0.7.0", "", "2026-12-17T02:00:00.000Z"}));
    }
    auto u = make(cfg, std::nullopt);
    auto outcomes = u->outcomes();
    // The record and the verdict must be on disk before the updater is made, as they would be
    // after a real restart.
    runtime_->block_on(Updater::settle_install(u));
    auto told = outcomes.try_recv();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->kind, c.want);
    EXPECT_FALSE(settings::SettingsFile(cfg.data_dir / "vantrel-update.json").load().installing);
    EXPECT_FALSE(fs::exists(verdict_file)) << "the verdict is used once";
  }
  // No record: nothing told.
  auto u = make(config(), std::nullopt);
  auto outcomes = u->outcomes();
  runtime_->block_on(Updater::settle_install(u));
  EXPECT_FALSE(outcomes.try_recv());
}

TEST_F(InstallTest, ARecordReplacedDuringTheWaitIsNotTold) {
  Config cfg = config();
  cfg.version = "0.7.0";
  // Far longer than the test, so that settling ends through the verdict and not because the window
  // ran out.
  cfg.helper_window = 600s;
  settings::Settings st;
  st.installing = settings::PendingInstall{"0.6.0", "0.7.0"};
  write_text(dir_ / "vantrel-update.json", settings::to_text(st));
  // The verdict's place is a FIFO: the settle task opens it only after it has
  // taken the record, and our open for writing waits until it does.
  const auto verdict = handover::verdict_path(dir_ / "update" / handover::kPlanFile);
  fs::create_directories(verdict.parent_path());
  ASSERT_EQ(::mkfifo(verdict.c_str(), 0600), 0);
  auto u = make(cfg, std::nullopt);
  auto outcomes = u->outcomes();
  // Runs on the runtime because this thread is about to block in `open`; both sides have to be in
  // progress for the FIFO to connect.
  auto settling = runtime_->spawn(Updater::settle_install(u));
  const int w = ::open(verdict.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  // At this point the settle task holds the old record and is waiting for the verdict's bytes, so
  // the replacement falls exactly inside its wait.
  u->set_installing(settings::PendingInstall{"0.7.0", "0.8.0"});
  const std::string said = R"({"outcome":"installed","from_version":"0.6.0","to_version":"0.7.0","at":"2026-12-17T02:00:00.000Z"})";
  // The verdict matches the old record, not the new one. Closing the FIFO afterwards gives the
  // reader its end of file, without which the join below could wait forever.
  ASSERT_EQ(::write(w, said.data(), said.size()), static_cast<ssize_t>(said.size()));
  ::close(w);
  (void)settling.blocking_join();
  EXPECT_FALSE(outcomes.try_recv());
  // Besides telling nothing, settling must leave the newer record alone, or the second install
  // would lose its outcome.
  EXPECT_EQ(saved().installing, (settings::PendingInstall{"0.7.0", "0.8.0"}));
}

// While a helper holds its run lock, "installed" waits for its verdict (which
// may still be a roll back) up to its whole window; a helper that is gone
// without one leaves the running version as the outcome at once.
TEST_F(InstallTest, SettleWaitsForALiveHelperOnly) {
  Config cfg = config();
  cfg.version = "0.7.0";
  // With no fixed wait, any delay measured below comes from the held lock.
  cfg.settle_wait = 0ms;
  cfg.helper_window = 1s;
  settings::Settings st;
  st.installing = settings::PendingInstall{"0.6.0", "0.7.0"};
  write_text(dir_ / "vantrel-update.json", settings::to_text(st));
  const fs::path plan_file = dir_ / "update" / handover::kPlanFile;
  fs::create_directories(plan_file.parent_path());
  // The test takes the lock itself and so plays the live helper. It writes no verdict, so settling
  // has to use up the full second before it goes by the running version.
  auto lock = handover::RunLock::take(handover::run_lock_path(plan_file));
  ASSERT_TRUE(lock) << lock.error().message();
  auto u = make(cfg, std::nullopt);
  auto outcomes = u->outcomes();
  const auto began = std::chrono::steady_clock::now();
  runtime_->block_on(Updater::settle_install(u));
  EXPECT_GE(std::chrono::steady_clock::now() - began, cfg.helper_window) << "a live helper may still roll back";
  auto told = outcomes.try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, outcome::Outcome::Kind::installed);

  // The helper gone (its lock free again), no verdict: told without the
  // window, which would outlast the test.
  { auto gone = std::move(*lock); }
  // The lock was moved into an object that ended with its block, which released it. This is
  // checked first because a lock still held would make the next settle wait the whole hour.
  EXPECT_FALSE(handover::run_lock_held(handover::run_lock_path(plan_file)));
  cfg.helper_window = 3600s;
  // Saved through the first updater, then picked up by a new one made afterwards, just as a
  // restarted server would find it.
  u->set_installing(settings::PendingInstall{"0.6.0", "0.7.0"});
  auto again = make(cfg, std::nullopt);
  auto outcomes_again = again->outcomes();
  runtime_->block_on(Updater::settle_install(again));
  told = outcomes_again.try_recv();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kind, outcome::Outcome::Kind::installed);
  EXPECT_FALSE(saved().installing);
}

TEST(UpdateStagedApp, OnlyFaultsOfTheAppRefuseTheRelease) {
  struct Case {
    const char* text;
    bool app_fault;
  };
  // The wording of the refusal is not enough: rows five and six also say the app was refused, but
  // there the check timed out or could not run. Only a completed check that rejects the app, or a
  // zip with the wrong content, counts against the release. A full disk or a missing permission is
  // the machine's trouble and may pass.
  const Case cases[] = {
      {"the zip holds 0 apps, not one", true},
      {"the downloaded app was refused: the app is not signed by team V4NTR3L5RV (none)", true},
      {"the downloaded app was refused: the app's signature is for x, not app.vantrel.server", true},
      {"the downloaded app was refused: /usr/bin/codesign --verify --deep --strict /s/V.app failed (1): invalid", true},
      {"the downloaded app was refused: /usr/bin/codesign --verify --deep --strict /s/V.app did not finish within 120s",
       false},
      {"the downloaded app was refused: /usr/bin/codesign --verify /s/V.app: No such file or directory", false},
      {"/usr/bin/ditto -x -k /s/app /s/unpacked failed (1): ditto: No space left on device", false},
      {"/s/unpacked: Permission denied", false},
  };
  for (const auto& c : cases) EXPECT_EQ(staged_app_fault(c.text), c.app_fault) << c.text;
}

TEST(UpdateOutcome, NotificationTexts) {
  const auto installed = outcome::Outcome::installed("0.6.0", "0.7.0").notification("shop");
  EXPECT_EQ(installed.title, "Server updated on shop");
  EXPECT_EQ(installed.plaintext(),
            R"({"title":"Server updated on shop","body":"Vantrel Server 0.7.0 is installed and running.","event":"update","outcome":"installed","version":"0.7.0","previousVersion":"0.6.0","machine":"shop"})");
  EXPECT_EQ(installed.collapse_id, "update");
  // An empty machine name drops the " on ..." part from the title and leaves the `machine` key out
  // altogether, instead of sending an empty one.
  const auto back = outcome::Outcome::rolled_back("0.6.0", "0.7.0").notification("");
  EXPECT_EQ(back.plaintext(),
            R"({"title":"Server update cancelled","body":"Version 0.7.0 did not start properly, so version 0.6.0 was put back. Nothing else changed.","event":"update","outcome":"rolled-back","version":"0.7.0","previousVersion":"0.6.0"})");
  // Quotes and backslashes inside a version are escaped: the three characters `a"b` appear as
  // `a\"b` between quotes, so the text stays unambiguous.
  EXPECT_EQ(outcome::Outcome::rolled_back("a\"b", "c\\d").debug_text(), R"(RolledBack { from: "a\"b", to: "c\\d" })");
}

TEST(UpdateSettingsSave, KeepsFailuresAnotherProcessRecorded) {
  const auto dir = testing_child::fresh_test_dir("settings-merge");
  settings::SettingsFile file(dir / "vantrel-update.json");
  settings::Settings mine;
  ASSERT_TRUE(file.save(mine));
  // The helper records its failure while the server holds its copy.
  ASSERT_TRUE(file.record_failure("0.7.0", "did not start", "2026-12-17T02:00:00.000Z"));
  // `mine` was filled before 0.7.0 was recorded, so it knows only 0.6.5. A save that simply
  // overwrote the file would lose the other entry.
  mine.record_failure("0.6.5", "refused", "2026-12-17T01:00:00.000Z");
  mine.policy = settings::Policy::automatic;
  // Saving joins the failures on disk with those in memory and writes the result back into `mine`
  // as well, so the next save starts from the full list. The policy comes from memory.
  ASSERT_TRUE(file.save(mine));
  const auto back = file.load();
  EXPECT_TRUE(back.has_failed("0.7.0"));
  EXPECT_TRUE(back.has_failed("0.6.5"));
  EXPECT_EQ(back.policy, settings::Policy::automatic);
  EXPECT_TRUE(mine.has_failed("0.7.0")) << "the copy in memory learns of it too";
  fs::remove_all(dir);
}

}  // namespace update_install_test
