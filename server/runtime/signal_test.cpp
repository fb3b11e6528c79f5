#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "server/runtime/runtime.hpp"
#include "server/runtime/signal.hpp"
#include "server/runtime/testing.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::make_runtime;

namespace {

// Once a listener was installed, SIGTERM and SIGINT keep being handled for the
// rest of the process: with no listener left, and even with no runtime left,
// they are absorbed (if they were not, this test program would end here).
TEST(Signals, DeliveredSignalIsReportedAndLaterOnesAreAbsorbed) {
  {
    auto r = make_runtime({.workers = 2});
    auto got = r->block_on([]() -> asio::awaitable<support::Result<int>> {
      auto listener =
          rt::SignalListener::install(co_await asio::this_coro::executor, SIGTERM, SIGINT);
      if (!listener) co_return std::unexpected(listener.error());
      std::raise(SIGTERM);  // delivered before the wait starts: still counted
      co_return co_await listener->wait();
    }());
    ASSERT_TRUE(got.has_value()) << got.error().chain();
    EXPECT_EQ(*got, SIGTERM);

    // No listener now: a further signal (as during the orderly stop) is absorbed.
    std::raise(SIGTERM);
    std::raise(SIGINT);

    // A new listener still hears the next one; the earlier absorbed ones are
    // not replayed to it.
    auto next = r->block_on([]() -> asio::awaitable<support::Result<int>> {
      auto waiting = rt::spawn(rt::wait_for_signal(SIGTERM, SIGINT));
      co_await rt::testing::sleep_for(20ms);  // let the listener be installed
      std::raise(SIGINT);
      auto joined = co_await waiting.join_for(rt::testing::hang_limit);
      if (!joined) co_return support::fail("no signal arrived");
      if (!*joined) co_return std::unexpected(joined->error());
      co_return **joined;
    }());
    ASSERT_TRUE(next.has_value()) << next.error().chain();
    EXPECT_EQ(*next, SIGINT);
  }
  // The runtime is gone too.
  std::raise(SIGTERM);
  std::raise(SIGINT);
  SUCCEED();
}

TEST(Signals, InstallingAnUnknownSignalFails) {
  auto r = make_runtime({.workers = 1});
  auto installed = r->block_on([]() -> asio::awaitable<bool> {
    auto listener = rt::SignalListener::install(co_await asio::this_coro::executor, 100000);
    co_return listener.has_value();
  }());
  EXPECT_FALSE(installed);
}

}  // namespace
