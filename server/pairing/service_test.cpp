#include "server/pairing/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "server/logging/forked_child.hpp"
#include "server/pairing/auth.hpp"
#include "server/runtime/testing.hpp"
#include "server/timefmt.hpp"

extern char** environ;

namespace pairing_service_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pairing::PairingService;
using pairing::PairingState;
using pairing::Resolution;

// ASSERT_TRUE for coroutine bodies.
#define CO_ASSERT(cond)               \
  if (!(cond)) {                      \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                        \
  }

using testing_child::read_file;

fs::path scratch(const std::string& name) { return testing_child::fresh_dir("pairing-service-" + name); }

state::CoreState core_with(std::size_t devices) {
  auto c = state::CoreState::fresh();
  for (std::size_t i = 0; i < devices; ++i) {
    state::Device d;
    d.device_id = "dev-" + std::to_string(i);
    d.device_name = "Device " + std::to_string(i);
    d.issued_at = timefmt::iso(0);
    d.fingerprint = "fp";
    c.paired_devices.push_back(std::move(d));
  }
  return c;
}

std::shared_ptr<PairingService> start(state::CoreState core, const fs::path& dir) {
  return PairingService::start(std::move(core), state::StateFile(dir / "vantrel-core.json"), &timefmt::now_ms);
}

TEST(PairingService, StartsWithAnOpenWindowAndOneChange) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("start");
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto service = start(core_with(0), dir);
    EXPECT_TRUE(service->window_state().open);
    EXPECT_FALSE(service->window_state().expires_at);
    EXPECT_EQ(service->changes().borrow(), 1u);
    EXPECT_FALSE(fs::exists(dir / "vantrel-core.json"));  // nothing asked for a save
    co_return;
  }());
}

TEST(PairingService, StartDropsAnApprovedRequestAndSavesOnce) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("approved");
  auto core = core_with(1);
  core.pending_pairing_request = state::PendingRequest{"R", "F", "N", "U", timefmt::iso(0), timefmt::iso(0),
                                                       state::PendingStatus::approved, std::string("tok")};
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto service = start(core, dir);
    EXPECT_FALSE(service->pending());
    auto saved = state::from_text(read_file(dir / "vantrel-core.json"));
    EXPECT_TRUE(saved && !saved->pending_pairing_request && saved->paired_devices.size() == 1);
    EXPECT_FALSE(service->window_state().open);
    co_return;
  }());
}

TEST(PairingService, SavesOnlyWhenAskedAndSurvivesAFailedSave) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("saves");
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto service = start(core_with(1), dir);
    const auto path = dir / "vantrel-core.json";
    service->mutate([](PairingState& s, std::int64_t now) { s.open_window(std::nullopt, pairing::WindowReason::LocalRequest, 60, now); });
    EXPECT_FALSE(fs::exists(path));
    auto renamed = service->mutate([](PairingState& s, std::int64_t) { return s.rename("dev-0", "A"); });
    EXPECT_TRUE(renamed);
    EXPECT_NE(read_file(path).find("\"device_name\": \"A\""), std::string::npos);

    // A save that fails leaves the change in memory and the caller's result alone.
    std::ofstream(dir / "blocker") << "a file where the folder should be";
    auto blocked = start(core_with(1), dir / "blocker");
    auto r = blocked->mutate([](PairingState& s, std::int64_t) { return s.rename("dev-0", "B"); });
    EXPECT_TRUE(r);
    EXPECT_EQ(blocked->devices().at(0).device_name, "B");
    co_return;
  }());
}

TEST(PairingService, AuthenticateFollowsTheSavedDevices) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("auth");
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto core = core_with(2);
    const auto secret = core.secret;
    auto service = start(std::move(core), dir);
    const auto now_s = timefmt::now_ms() / 1000;
    const auto token = auth::sign(secret, "dev-0", "Device 0", now_s);
    EXPECT_EQ(service->authenticate(token)->device_id, "dev-0");
    EXPECT_FALSE(service->authenticate(auth::sign(secret, "dev-9", "Unknown", now_s)));
    EXPECT_FALSE(service->authenticate(auth::sign("another secret", "dev-0", "Device 0", now_s)));
    EXPECT_FALSE(service->authenticate(token + "x"));
    service->mutate([](PairingState& s, std::int64_t) { (void)s.rename("dev-0", "Renamed"); });
    EXPECT_EQ(service->authenticate(token)->device_name, "Renamed");
    EXPECT_TRUE(service->mutate([](PairingState& s, std::int64_t now) { return s.revoke("dev-0", now); }));
    EXPECT_FALSE(service->authenticate(token));
    EXPECT_TRUE(service->authenticate(auth::sign(secret, "dev-1", "Device 1", now_s)));
    co_return;
  }());
}

// A request's waiter is registered as the request is stored: a newer request
// that supersedes it before its route could look again still reaches it.
TEST(PairingService, ARequestSupersededAtOnceIsToldSo) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("superseded-at-once");
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto service = start(core_with(1), dir);
    auto first = service->request_pairing("Tablet", "uuid-t", "10.0.0.5");
    CO_ASSERT(first.outcome && first.decision);
    const auto first_id = std::get<pairing::Pending>(*first.outcome).request_id;
    auto second = service->request_pairing("Phone", "uuid-p", "10.0.0.6");
    CO_ASSERT(second.outcome && second.decision);
    const auto second_id = std::get<pairing::Pending>(*second.outcome).request_id;
    EXPECT_NE(first_id, second_id);

    auto told = first.decision->try_recv();
    CO_ASSERT(told);
    EXPECT_EQ(told->kind, Resolution::Kind::Superseded);
    // Looked up only now, the first is gone: its decision came through the wait alone.
    EXPECT_EQ(service->request_status(first_id).kind, pairing::RequestStatus::Kind::unknown);
    EXPECT_FALSE(second.decision->try_recv());
    EXPECT_EQ(service->request_status(second_id).kind, pairing::RequestStatus::Kind::waiting);

    // Refusals wait for nothing.
    auto again = service->request_pairing("Phone", "uuid-p", "10.0.0.6");
    EXPECT_FALSE(again.outcome);
    EXPECT_FALSE(again.decision);
    co_return;
  }());
}

TEST(PairingService, WaitersLearnTheDecisionAtOnce) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("waiters");
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto service = start(core_with(1), dir);
    auto paired = service->subscribe_paired();
    auto changes = service->changes();
    auto outcome = service->mutate([](PairingState& s, std::int64_t now) {
      return s.request_pairing("Tablet", "uuid-t", "10.0.0.5", now);
    });
    const auto id = std::get<pairing::Pending>(*outcome).request_id;
    EXPECT_TRUE(changes.has_changed().value_or(false));
    (void)changes.borrow_and_update();

    auto first = service->wait_on_request(id);
    auto second = service->wait_on_request(id);
    auto gave_up = service->wait_on_request(id);
    CO_ASSERT(first.decision && second.decision && gave_up.decision);
    EXPECT_EQ(first.now.kind, pairing::RequestStatus::Kind::waiting);
    gave_up.decision.reset();  // the call ended before the decision
    EXPECT_FALSE(service->wait_on_request("other-id").decision);

    const auto asked = std::chrono::steady_clock::now();
    auto approver = [](std::shared_ptr<PairingService> service, std::string id) -> boost::asio::awaitable<void> {
      co_await rt::sleep_for(100ms);
      auto r = service->mutate([&](PairingState& s, std::int64_t now) { return s.approve(id, "dev-0", now); });
      EXPECT_TRUE(r);
    };
    auto job = rt::spawn(approver(service, id));
    auto got = co_await first.decision->recv();
    const auto waited = std::chrono::steady_clock::now() - asked;
    CO_ASSERT(got);
    EXPECT_EQ(got->kind, Resolution::Kind::Approved);
    // Woken by the decision itself, long before the 60 s a route waits.
    EXPECT_LT(waited, 10s);
    auto got2 = co_await second.decision->recv();
    CO_ASSERT(got2);
    EXPECT_EQ(got2->token, got->token);
    (void)co_await job.join();

    const auto device = service->authenticate(got->token);
    CO_ASSERT(device);
    EXPECT_EQ(device->device_name, "Tablet");
    auto announced = paired.try_recv();
    CO_ASSERT(announced);
    EXPECT_EQ(announced->device_id, device->device_id);
    EXPECT_EQ(announced->approved_by, "dev-0");
    EXPECT_TRUE(changes.has_changed().value_or(false));
    EXPECT_EQ(service->request_status(id), (pairing::RequestStatus{pairing::RequestStatus::Kind::approved, got->token}));
    // A late wait finds the decision at once. Once a reply carried the token,
    // the place is free, and the token is still there for a reply that was lost.
    auto late = service->wait_on_request(id);
    EXPECT_FALSE(late.decision);
    EXPECT_EQ(late.now, (pairing::RequestStatus{pairing::RequestStatus::Kind::approved, got->token}));
    for (int read = 0; read < 3; ++read) {
      service->mutate([&](PairingState& s, std::int64_t) { s.token_collected(id); });
      EXPECT_FALSE(service->pending());
      EXPECT_EQ(service->request_status(id), (pairing::RequestStatus{pairing::RequestStatus::Kind::approved, got->token}));
    }

    // A receiver taken after a pairing does not see it.
    auto later = service->subscribe_paired();
    EXPECT_FALSE(later.try_recv());
  }());
}

TEST(PairingService, CloseTimerEndsAnExpiredWindow) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = scratch("timer");
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    // A service whose window timer is still pending when the service goes:
    // the timer holds it only weakly, and when it fires (below, before the
    // other service's later timer) it ends without touching anything.
    {
      auto gone = start(core_with(1), scratch("timer-gone"));
      gone->mutate([](PairingState& s, std::int64_t now) {
        s.open_window(std::nullopt, pairing::WindowReason::LocalRequest, 1, now);
      });
      std::weak_ptr<PairingService> weak = gone;
      gone.reset();
      EXPECT_TRUE(weak.expired());
    }

    auto core = core_with(1);
    core.pairing_window_seconds = 1;
    auto service = start(std::move(core), dir);
    auto changes = service->changes();
    auto open = [&] { return service->inspect([](const PairingState& s, std::int64_t) { return s.window().open; }); };
    auto expiry = [&] {
      return service->inspect([](const PairingState& s, std::int64_t) { return s.window().expires_at.value_or(0); });
    };
    // Waits until the window is closed; the time it was first seen closed.
    auto closed_at = [&]() -> boost::asio::awaitable<std::int64_t> {
      for (auto until = std::chrono::steady_clock::now() + rt::testing::hang_limit;
           open() && std::chrono::steady_clock::now() < until;)
        co_await rt::sleep_for(10ms);
      co_return timefmt::now_ms();
    };

    service->mutate([](PairingState& s, std::int64_t now) {
      s.open_window(std::nullopt, pairing::WindowReason::LocalRequest, s.configured_window_seconds(), now);
    });
    EXPECT_TRUE(service->window_state().open);
    const std::int64_t first_expiry = expiry();
    (void)changes.borrow_and_update();
    const std::int64_t first_closed = co_await closed_at();
    // Only the close timer closes the stored window, and not before its time.
    EXPECT_FALSE(open()) << "the close timer did not close the window";
    EXPECT_GE(first_closed, first_expiry);
    // The change is told just after the state has it.
    for (auto until = std::chrono::steady_clock::now() + rt::testing::hang_limit;
         !changes.has_changed().value_or(false) && std::chrono::steady_clock::now() < until;)
      co_await rt::sleep_for(10ms);
    EXPECT_TRUE(changes.has_changed().value_or(false)) << "the closed window was never told";

    // Opened again, then once more with a later expiry before the first timer
    // is due: that timer finds the window not yet expired and leaves it open;
    // the later one closes it.
    service->mutate([](PairingState& s, std::int64_t now) {
      s.open_window(std::nullopt, pairing::WindowReason::LocalRequest, 1, now);
    });
    service->mutate([](PairingState& s, std::int64_t now) {
      s.open_window(std::nullopt, pairing::WindowReason::LocalRequest, 3, now);
    });
    const std::int64_t later_expiry = expiry();
    const std::int64_t later_closed = co_await closed_at();
    EXPECT_FALSE(open()) << "the later close timer did not close the window";
    EXPECT_GE(later_closed, later_expiry) << "the earlier timer closed a window re-opened for longer";
  }());
}

// The child of the kill test: renames a device through the service as fast as
// it can until it is killed. Run only by SurvivesKillDuringSaves.
TEST(PairingService, DISABLED_RenameLoopUntilKilled) {
  const char* path = std::getenv("VANTREL_RENAME_LOOP_STATE");
  ASSERT_NE(path, nullptr);
  auto runtime = rt::testing::make_runtime();
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    state::StateFile file(path);
    auto core = file.load_or_migrate(nullptr);
    if (!core) co_return;
    auto service = PairingService::start(std::move(*core), file, &timefmt::now_ms);
    for (std::uint64_t i = 0;; ++i) {
      std::string name = "name " + std::to_string(i) + std::string(i % 700, 'x');
      service->mutate([&](PairingState& s, std::int64_t) { (void)s.rename("dev-0", name); });
    }
  }());
}

TEST(PairingService, SurvivesKillDuringSaves) {
  const auto dir = scratch("kill");
  const auto path = dir / "vantrel-core.json";
  ASSERT_TRUE(state::StateFile(path).save(core_with(1)));
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::mt19937 random(std::random_device{}());
  const std::string env = "VANTREL_RENAME_LOOP_STATE=" + path.string();
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=PairingService.DISABLED_RenameLoopUntilKilled"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child runs its one test whatever shard of this program runs here.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("GTEST_SHARD_") &&
          !std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS="))
        envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Killed only once it is saving in a loop: the file has changed since the
    // child started, then at a random moment a little later.
    // (A child of this sanitised program can take long to start on a busy
    // machine; one that never saves is killed all the same, so that it does
    // not outlive the test.)
    // The change is judged by the read that saw it: each child saves the same
    // sequence of names, so a later read may find the text of before again.
    const std::string before = read_file(path);
    const auto limit = std::chrono::steady_clock::now() + 5 * rt::testing::hang_limit;
    bool saved = false;
    while (!(saved = read_file(path) != before) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(2ms);
    if (!saved) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the child never saved in round " << round;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the loop ended by itself in round " << round;
    auto core = state::from_text(read_file(path));
    ASSERT_TRUE(core) << "round " << round << ": " << core.error().chain();
    ASSERT_EQ(core->paired_devices.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

}  // namespace pairing_service_test
