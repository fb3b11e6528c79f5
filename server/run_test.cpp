#include "server/run.hpp"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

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

// A task that does not look at the signal and runs on for a while.
boost::asio::awaitable<void> ignoring(std::atomic<bool>& finished) {
  co_await rt::testing::sleep_for(600ms);
  finished = true;
}

TEST(OrderlyStop, AwaitsEveryTaskAndLeavesAnOverrunningOneRunning) {
  auto runtime = rt::testing::make_runtime();
  ASSERT_TRUE(runtime);
  std::atomic<int> ended{0};
  std::atomic<bool> slow_finished{false};
  std::atomic<bool> slow_done_at_stop_end{true};
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    auto [tx, rx] = rt::watch::channel(false);
    run::Server server{std::move(tx), {}, {}, {}, {}};
    server.tasks.push_back(rt::spawn(honouring(server.shutdown.subscribe(), ended)));
    server.tasks.push_back(rt::spawn(ignoring(slow_finished)));
    server.tasks.push_back(rt::spawn(honouring(server.shutdown.subscribe(), ended)));
    co_await run::stop(std::move(server), 100ms);
    slow_done_at_stop_end = slow_finished.load();
    co_await rt::testing::sleep_for(900ms);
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
  auto server = runtime->block_on(run::start(options));
  ASSERT_TRUE(server) << server.error().chain();
  EXPECT_EQ(server->data_dir, dir);
  ASSERT_TRUE(server->config_document);
  EXPECT_EQ((*server->config_document)["controller"], "Grbl");
  std::filesystem::remove_all(dir);
}

}  // namespace
