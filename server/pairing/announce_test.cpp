/*
 * Checks the text of the new-device notification and the behaviour of the announcing task when it
 * falls behind. The second test runs the task against a real pairing service, with a notify
 * function that records each call and then waits at a gate. Holding the first call there lets more
 * events pile up than the broadcast can store, which forces the catch-up path. Opening the gate
 * then shows which devices are announced and who is left out.
 */
#include "server/pairing/announce.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "json/write.hpp"
#include "server/pairing/service.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"
#include "server/timefmt.hpp"

namespace pairing::announce {
namespace {

using namespace std::chrono_literals;

TEST(Announcement, NamesTheDeviceAndTheMachine) {
  // The quotes in the name must come out escaped in the JSON, while the curly quotes around it in
  // the body pass through unchanged.
  auto n = notification(NewDevice{"id", "Kim's \"phone\"", std::nullopt}, "Shop");
  EXPECT_EQ(n.plaintext(),
            "{\"title\":\"New device paired with Shop\",\"body\":\"\u201CKim's \\\"phone\\\"\u201D can now control the "
            "machine. Not yours? Remove it in Settings \u203A Server \u203A Paired Devices.\",\"event\":\"paired\","
            "\"deviceName\":\"Kim's \\\"phone\\\"\",\"machine\":\"Shop\"}");
  EXPECT_EQ(n.collapse_id, std::nullopt);
  auto bare = notification(NewDevice{"id", "Tab", std::nullopt}, "");
  EXPECT_EQ(bare.title, "New device paired");
  // With an empty machine name the "machine" member is omitted altogether, not sent as an empty
  // string.
  ASSERT_EQ(bare.extra.size(), 1u);
  EXPECT_EQ(bare.extra[0].first, "deviceName");
}

struct Told {
  std::string device_name;
  std::vector<std::string> except;
};

// A receiver that falls behind still announces every device that joined and
// is still paired, once each, and leaves out the new device and its approver.
TEST(Announcer, LeavesOutNewDeviceAndApproverAndCatchesUpAfterALag) {
  auto runtime = rt::testing::make_runtime();
  const auto dir = std::filesystem::path(testing::TempDir()) / ("announce-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto core = state::CoreState::fresh();
    state::Device first;
    // Paired before the task starts, so it belongs to the known devices and must not be announced;
    // it also serves as the approver of Device 1.
    first.device_id = "dev-0";
    first.device_name = "First";
    first.issued_at = timefmt::iso(0);
    first.fingerprint = "fp0";
    core.paired_devices.push_back(first);
    auto pairing = PairingService::start(std::move(core), state::StateFile(dir / "state.json"), &timefmt::now_ms);
    auto [events_tx, events_rx] = rt::broadcast::channel<NewDevice>(16);
    auto [stop_tx, stop_rx] = rt::watch::channel(false);
    auto [gate_tx, gate_rx] = rt::watch::channel(false);
    auto told = std::make_shared<std::vector<Told>>();
    // The call is recorded before the wait, so the size of told shows that a send has begun even
    // while it is held.
    Notify notify = [told, gate = gate_rx](push::Notification n, std::vector<std::string> except) mutable
        -> boost::asio::awaitable<void> {
      told->push_back(Told{n.extra[0].second.get<std::string>(), std::move(except)});
      (void)co_await gate.wait_for([](bool open) { return open; });
    };
    auto task = rt::spawn(run(std::move(events_rx), std::move(stop_rx), notify, pairing, "Shop"));

    // The device enters the pairing state before its event is sent, so a lost event can still be
    // made up for from the state.
    auto add = [&](int i, std::optional<std::string> approver) {
      auto d = pairing->mutate([&](PairingState& s, std::int64_t now) {
        return s.add_device("Device " + std::to_string(i), "fp" + std::to_string(i), now, approver);
      });
      (void)events_tx.send(NewDevice{d.device_id, d.device_name, approver});
      return d.device_id;
    };
    const std::string approved = add(1, std::string("dev-0"));
    // The first announcement must be held before the others join, or they would
    // not queue up behind it.
    for (auto until = std::chrono::steady_clock::now() + rt::testing::hang_limit;
         told->empty() && std::chrono::steady_clock::now() < until;)
      co_await rt::sleep_for(10ms);
    EXPECT_FALSE(told->empty()) << "the first announcement never came";
    // While that announcement is held, 19 more join: 3 are overwritten.
    std::vector<std::string> later;
    // Devices 2 to 20 are 19 events for 16 places, so 2, 3 and 4 are lost and 5 to 20 stay queued.
    for (int i = 2; i <= 20; ++i) later.push_back(add(i, std::nullopt));
    // One of the overwritten ones is revoked before the announcer catches up.
    (void)pairing->mutate([&](PairingState& s, std::int64_t now) { return s.revoke(later[0], now); });
    // The gate stays open from here on, so later calls pass without waiting.
    gate_tx.send_replace(true);
    for (auto until = std::chrono::steady_clock::now() + rt::testing::hang_limit;
         told->size() < 19 && std::chrono::steady_clock::now() < until;)
      co_await rt::sleep_for(10ms);
    co_await rt::sleep_for(100ms);  // room for one too many
    EXPECT_EQ(told->size(), 19u);
    if (!told->empty()) {
      EXPECT_EQ((*told)[0].device_name, "Device 1");
      EXPECT_EQ((*told)[0].except, (std::vector<std::string>{approved, "dev-0"}));
    }
    std::set<std::string> names;
    for (std::size_t i = 1; i < told->size(); ++i) {
      names.insert((*told)[i].device_name);
      // These had no approver, so only the new device itself is left out.
      EXPECT_EQ((*told)[i].except.size(), 1u);
    }
    // 18 different names from 18 calls means that no device was announced twice.
    EXPECT_EQ(names.size(), 18u);
    EXPECT_FALSE(names.contains("Device 2"));  // revoked meanwhile
    // Devices 3 and 4 can come only from the pairing state, Device 20 from the queued events.
    EXPECT_TRUE(names.contains("Device 3") && names.contains("Device 4") && names.contains("Device 20"));
    stop_tx.send_replace(true);
    auto ended = co_await task.join_for(rt::testing::hang_limit);
    EXPECT_TRUE(ended.has_value());
  }());
}

}  // namespace
}  // namespace pairing::announce
