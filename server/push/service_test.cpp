#include "server/push/service.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "json/text.hpp"
#include "server/pairing/state_file.hpp"
#include "json/value.hpp"
#include "server/push/parallel.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"

namespace push {
namespace {

using namespace std::chrono_literals;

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

TEST(InParallel, GivesResultsInJobOrderAndKeepsToItsLimit) {
  auto runtime = rt::testing::make_runtime();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back([i, running, most]() -> boost::asio::awaitable<int> {
      int now = ++*running;
      int seen = most->load();
      while (now > seen && !most->compare_exchange_weak(seen, now)) {
      }
      co_await rt::sleep_for(std::chrono::milliseconds(12 - i) * 5);  // the last ends first
      --*running;
      co_return i * 10;
    });
  }
  auto results = runtime->block_on(in_parallel(std::move(jobs), 4));
  ASSERT_EQ(results.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], i * 10);
  EXPECT_EQ(most->load(), 4);
}

}  // namespace
}  // namespace push
