/*
 * Checks who receives a notification or Live Activity message, how a stored ticket is matched, and
 * how jobs run side by side. The first two tests need only a device built from JSON, with no
 * service or runtime. The third starts a pairing service on a scratch state file and reads its
 * devices through a PushService, before and after a registration. The last drives in_parallel with
 * counting jobs. No test sends to a relay.
 */
#include "server/push/service.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "json/text.hpp"
#include <filesystem>

#include <unistd.h>

#include "server/pairing/service.hpp"
#include "server/pairing/state_file.hpp"
#include "server/timefmt.hpp"
#include "json/value.hpp"
#include "server/push/parallel.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"

namespace push {
namespace {

using namespace std::chrono_literals;

// Each top-level member of the JSON text becomes an extra member of the device, which is where the
// push code looks for "push" and "activity".
state::Device device_with(std::string_view extra) {
  state::Device d;
  d.device_id = "dev";
  auto v = json::parse(extra);
  EXPECT_TRUE(v) << extra;
  for (auto& [k, value] : v->items()) d.extra[k] = value;
  return d;
}

TEST(PushTarget, TakesRelayRegistrationsUnlessTheEventIsTurnedOff) {
  const std::string relay = R"("relayUrl":"https://r.example","ticket":"t","key":"K")";
  struct Case {
    std::string extra;
    std::string event;
    bool receives;
  };
  // The first six cases share a complete registration and vary only the event settings, where just
  // a boolean false for the same event stops delivery. The other five each lack something a target
  // needs: the relay ticket, the key, an object under "push", or the member itself.
  const Case cases[] = {
      {"{\"push\":{" + relay + "}}", "completed", true},
      {"{\"push\":{" + relay + ",\"events\":{\"completed\":false}}}", "completed", false},
      {"{\"push\":{" + relay + ",\"events\":{\"completed\":false}}}", "alarm", true},
      {"{\"push\":{" + relay + ",\"events\":{\"completed\":true}}}", "completed", true},
      {"{\"push\":{" + relay + ",\"events\":{\"completed\":\"false\"}}}", "completed", true},
      {"{\"push\":{" + relay + ",\"events\":[false]}}", "completed", true},
      {R"({"push":{"token":"ab","environment":"sandbox"}})", "completed", false},
      {R"({"push":{"relayUrl":"https://r.example","ticket":"t"}})", "completed", false},
      {R"({"push":{"relayUrl":"https://r.example","key":"K"}})", "completed", false},
      {R"({"push":"x"})", "completed", false},
      {R"({})", "completed", false},
  };
  for (const auto& c : cases) {
    auto t = target(device_with(c.extra), c.event);
    EXPECT_EQ(t.has_value(), c.receives) << c.extra << " " << c.event;
    if (t) {
      EXPECT_EQ(t->device, "dev");
      EXPECT_EQ(t->ticket, (Ticket{"https://r.example", "t"}));
      EXPECT_EQ(t->key, "K");
    }
  }
}

TEST(ActivityTargets, NeedOneTicketAndMatchOnlyTheStoredOne) {
  // The number 5 under "start" cannot be a ticket, yet the device still counts through its
  // "update".
  auto d = device_with(R"({"activity":{"update":{"relayUrl":"https://r.example","ticket":"u"},"start":5}})");
  auto t = ActivityTarget::of(d);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->start, std::nullopt);
  EXPECT_EQ(t->update, (Ticket{"https://r.example", "u"}));
  EXPECT_TRUE(registration_matches(d, TicketKind::update, Ticket{"https://r.example", "u"}));
  EXPECT_FALSE(registration_matches(d, TicketKind::update, Ticket{"https://r.example", "v"}));
  EXPECT_FALSE(registration_matches(d, TicketKind::start, Ticket{"https://r.example", "u"}));
  EXPECT_FALSE(ActivityTarget::of(device_with(R"({"activity":{"start":null}})")));
  EXPECT_FALSE(ActivityTarget::of(device_with(R"({"activity":[1]})")));
}

// The service lists, in stored order, the paired devices that hold a Live
// Activity ticket, and sees a registration as soon as it is made.
TEST(ActivityTargets, ListThePairedDevicesWithATicketInStoredOrder) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = std::filesystem::path(testing::TempDir()) / ("targets-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto core = state::CoreState::fresh();
    for (const char* extra : {R"({"activity":{"start":{"relayUrl":"https://r.example","ticket":"s"}}})", "{}",
                              R"({"activity":{"update":{"relayUrl":"https://r.example","ticket":"u"}}})"}) {
      core.paired_devices.push_back(device_with(extra));
      // The size is read after the push, so the ids run from dev-1 to dev-3; dev-2 has no ticket
      // at first.
      core.paired_devices.back().device_id = "dev-" + std::to_string(core.paired_devices.size());
    }
    auto pairing = pairing::PairingService::start(std::move(core), state::StateFile(dir / "state.json"),
                                                  &timefmt::now_ms);
    const PushService push(RelayClient::make_default(), pairing);
    auto targets = push.activity_targets();
    EXPECT_EQ(targets.size(), 2u);
    // The ASSERT macros leave with a plain `return`, which a coroutine cannot have, so the size is
    // checked by hand before indexing.
    if (targets.size() != 2) co_return;
    EXPECT_EQ(targets[0].device_id, "dev-1");
    EXPECT_EQ(targets[0].start, (Ticket{"https://r.example", "s"}));
    EXPECT_EQ(targets[1].device_id, "dev-3");
    EXPECT_EQ(targets[1].update, (Ticket{"https://r.example", "u"}));
    std::vector<std::pair<std::string, std::optional<json::Value>>> change;
    change.emplace_back("update", *json::parse(R"({"relayUrl":"https://r.example","ticket":"v"})"));
    pairing->mutate([&](pairing::PairingState& s, std::int64_t) { (void)s.set_activity_registration("dev-2", change); });
    targets = push.activity_targets();
    EXPECT_EQ(targets.size(), 3u);
    if (targets.size() != 3) co_return;
    // dev-2 registered last but stands in the middle, since the order is that of the paired
    // devices.
    EXPECT_EQ(targets[1].device_id, "dev-2");
    EXPECT_EQ(targets[1].update, (Ticket{"https://r.example", "v"}));
  }());
  std::filesystem::remove_all(dir);
}

TEST(InParallel, GivesResultsInJobOrderAndKeepsToItsLimit) {
  auto runtime = rt::testing::make_runtime();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back([i, running, most]() -> boost::asio::awaitable<int> {
      int now = ++*running;
      int seen = most->load();
      // Raises the maximum without a lock: a failed exchange reloads `seen`, and the loop ends
      // once this count is stored or one at least as high is there.
      while (now > seen && !most->compare_exchange_weak(seen, now)) {
      }
      // Job 0 sleeps 60 ms and job 11 only 5 ms, so results gathered in order of completion would
      // come out wrong.
      co_await rt::sleep_for(std::chrono::milliseconds(12 - i) * 5);  // the last ends first
      --*running;
      co_return i * 10;
    });
  }
  auto results = runtime->block_on(in_parallel(std::move(jobs), 4));
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], i * 10);
  // Equality also fails a run that never reaches four jobs at once.
  EXPECT_EQ(most->load(), 4);
}

}  // namespace
}  // namespace push
