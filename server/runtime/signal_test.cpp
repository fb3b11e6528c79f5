#include <csignal>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "server/runtime/runtime.hpp"
#include "server/runtime/signal.hpp"
#include "server/runtime/testing.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::make_runtime;

namespace {

// Once a listener was installed, SIGTERM and SIGINT keep being handled for the
// rest of the process: with no listener left they are absorbed (if they were
// not, this test program would end here).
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

    // A new listener still hears the next signal. (It listens for SIGINT
    // alone: the absorbed SIGTERM above is drained asynchronously and might
    // otherwise still reach it.)
    auto next = r->block_on([]() -> asio::awaitable<support::Result<int>> {
      auto waiting = rt::spawn(rt::wait_for_signal(SIGINT));
      // Until its listener is installed a SIGINT is absorbed: raise one until
      // it is heard, however long the task takes to start.
      const auto until = std::chrono::steady_clock::now() + rt::testing::hang_limit;
      for (;;) {
        std::raise(SIGINT);
        auto joined = co_await waiting.join_for(20ms);
        if (joined) {
          if (!*joined) co_return std::unexpected(joined->error());
          co_return **joined;
        }
        if (std::chrono::steady_clock::now() >= until) co_return support::fail("no signal arrived");
      }
    }());
    ASSERT_TRUE(next.has_value()) << next.error().chain();
    EXPECT_EQ(*next, SIGINT);
  }
}

// The stop's pattern: one listener per signal, whichever comes first wins
// and the other wait is cancelled.
TEST(Signals, SeparateListenersRaceFairly) {
  auto r = make_runtime({.workers = 2});
  auto which = r->block_on([]() -> asio::awaitable<support::Result<int>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto term = rt::SignalListener::install(ex, SIGTERM);
    auto intr = rt::SignalListener::install(ex, SIGINT);
    if (!term || !intr) co_return support::fail("cannot listen");
    std::raise(SIGINT);
    auto first = co_await (term->wait() || intr->wait());
    co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  }());
  ASSERT_TRUE(which.has_value()) << which.error().chain();
  EXPECT_EQ(*which, SIGINT);
}

TEST(Signals, InstallingAnUnknownSignalFails) {
  auto r = make_runtime({.workers = 1});
  auto installed = r->block_on([]() -> asio::awaitable<bool> {
    auto listener = rt::SignalListener::install(co_await asio::this_coro::executor, 100000);
    co_return listener.has_value();
  }());
  EXPECT_FALSE(installed);
}

// Kept last among the signal tests: absorbed signals are drained shortly
// after, not at once.
TEST(Signals, AbsorbedAlsoWhenNoRuntimeIsLeft) {
  { auto r = make_runtime({.workers = 1}); r->block_on([]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto l = rt::SignalListener::install(ex, SIGTERM, SIGINT);
      EXPECT_TRUE(l.has_value());
    }()); }
  std::raise(SIGTERM);
  std::raise(SIGINT);
  // Still running. Give the drain a moment so that a repeated run of these
  // tests does not see these two.
  std::this_thread::sleep_for(50ms);
}

}  // namespace
