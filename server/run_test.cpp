#include "server/run.hpp"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "server/machine/connection.hpp"
#include "server/machine/store.hpp"
#include "server/run_native.hpp"
#include "server/runtime/testing.hpp"

namespace {

using namespace std::chrono_literals;

// A task that ends when the shutdown signal is raised, recording its turn.
boost::asio::awaitable<void> honouring(rt::watch::Receiver<bool> shutdown, std::atomic<int>& ended) {
  while (!shutdown.borrow()) {
    auto changed = co_await shutdown.changed();
    if (!changed) break;
  }
  ended.fetch_add(1);
}

// Waits in steps of 5 ms until `flag` is raised or a generous limit has passed.
boost::asio::awaitable<void> until_raised(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + rt::testing::hang_limit;
  while (!flag.load() && std::chrono::steady_clock::now() < until) co_await rt::testing::sleep_for(5ms);
}

// A task that does not look at the signal and runs on until it is let go.
boost::asio::awaitable<void> ignoring(const std::atomic<bool>& go, std::atomic<bool>& finished) {
  co_await until_raised(go);
  finished = true;
}

TEST(OrderlyStop, AwaitsEveryTaskAndLeavesAnOverrunningOneRunning) {
  auto runtime = rt::testing::make_runtime();
  ASSERT_TRUE(runtime);
  std::atomic<int> ended{0};
  std::atomic<bool> slow_go{false};
  std::atomic<bool> slow_finished{false};
  std::atomic<bool> slow_done_at_stop_end{true};
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto [tx, rx] = rt::watch::channel(false);
    run::Server server{std::move(tx), {}, {}, {}, {}};
    server.tasks.push_back(rt::spawn(honouring(server.shutdown.subscribe(), ended)));
    server.tasks.push_back(rt::spawn(ignoring(slow_go, slow_finished)));
    server.tasks.push_back(rt::spawn(honouring(server.shutdown.subscribe(), ended)));
    // The slow task is held until the stop has returned: a stop that waited for
    // it to the end would never return before the limit of its wait.
    co_await run::stop(std::move(server), 100ms);
    slow_done_at_stop_end = slow_finished.load();
    slow_go = true;
    co_await until_raised(slow_finished);
  }());
  EXPECT_EQ(ended.load(), 2);
  EXPECT_FALSE(slow_done_at_stop_end.load());  // the stop did not wait for it to the end
  EXPECT_TRUE(slow_finished.load());           // and did not cancel it
}

TEST(OrderlyStop, StartComposesFromTheConfiguration) {
  auto runtime = rt::testing::make_runtime();
  ASSERT_TRUE(runtime);
  const auto dir = std::filesystem::path(testing::TempDir()) / "run-start";
  std::filesystem::create_directories(dir);
  std::FILE* f = std::fopen((dir / "my.cncrc").c_str(), "w");
  std::fputs("{\"controller\":\"Grbl\"}", f);
  std::fclose(f);
  run::StartOptions options;
  options.args.config = dir / "my.cncrc";
  options.args.no_discovery = true;
  options.args.update_url = "http://127.0.0.1:9";  // never contacted: not https  // nothing of a test reaches the network
  auto server = runtime->block_on(run::start(options));
  ASSERT_TRUE(server) << server.error().chain();
  EXPECT_EQ(server->data_dir, dir);
  ASSERT_TRUE(server->config_document);
  EXPECT_EQ((*server->config_document)["controller"], "Grbl");
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(NativeStart, AnUnreadableMachineConfigurationStopsTheStartAndIsLeftAlone) {
  auto runtime = rt::testing::make_runtime();
  ASSERT_TRUE(runtime);
  const auto dir = std::filesystem::path(testing::TempDir()) / "run-native";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string broken = "{\"tool\": {}, \"tool\": {}}";
  {
    std::FILE* f = std::fopen((dir / "vantrel-config.json").c_str(), "w");
    std::fputs(broken.c_str(), f);
    std::fclose(f);
  }
  run::StartOptions options;
  options.args.config = dir / ".cncrc";
  options.args.watch_directory = dir;  // not a folder in the home of whoever runs the test
  options.args.update_url = "http://127.0.0.1:9";  // never contacted: not https
  auto server = runtime->block_on(run::start(options));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "the machine configuration");
  EXPECT_NE(server.error().chain().find("duplicate field `tool`"), std::string::npos) << server.error().chain();
  std::FILE* f = std::fopen((dir / "vantrel-config.json").c_str(), "r");
  char buffer[64] = {};
  const auto n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buffer, n), broken);

  // With the simulated machine a good start remembers "simulator".
  std::filesystem::remove(dir / "vantrel-config.json");
  options.args.simulated_machine = true;
  auto started = runtime->block_on(run::start(options));
  ASSERT_TRUE(started) << started.error().chain();
  auto store = machine::store::ConfigStore::in_directory(dir, std::nullopt);
  ASSERT_TRUE(store) << store.error().chain();
  machine::connection::MachineConnection connection(*store);
  ASSERT_TRUE(connection.remembered());
  EXPECT_EQ(connection.remembered()->port, "simulator");
  const auto opener = run::simulated_opener(1.0);
  auto wrong = opener("Simulator", connection.remembered()->options);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "no machine at Simulator, only the simulator");
  EXPECT_TRUE(opener("simulator", connection.remembered()->options));
  runtime->block_on(run::stop(std::move(*started), std::chrono::seconds(10)));
  std::filesystem::remove_all(dir);
}

}  // namespace
