/*
 * Runs timer coroutines to completion with block_on on a two-worker runtime and checks the due
 * times they report. To make ticks late, a test blocks its own thread, so the coroutine cannot ask
 * for the next tick in time. The checks use due times and lower bounds, so extra scheduling delay
 * does not break them.
 */
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "server/runtime/mpsc.hpp"

#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using rt::testing::make_runtime;

namespace {

TEST(Interval, FirstTickAtOnceAndMissedTicksBurst) {
  auto r = make_runtime({.workers = 2});
  r->block_on([]() -> asio::awaitable<void> {
    rt::Interval every(20ms);
    auto start = every.next_due();
    auto first = co_await every.tick();
    EXPECT_EQ(first, start);
    std::this_thread::sleep_for(75ms);  // miss the ticks due at +20, +40 and +60 ms
    for (int k = 1; k <= 3; ++k) {
      auto due = co_await every.tick();
      EXPECT_EQ(due, start + k * 20ms) << "missed ticks keep their original times";
    }
    // With start at 0, the ticks gave 0, 20, 40 and 60; burst adds the period to the old due time,
    // so 80 follows however late the clock is.
    EXPECT_EQ(every.next_due(), start + 80ms);
  }());
}

TEST(Interval, DelayedTickPushesTheNextOneAFullPeriodOut) {
  auto r = make_runtime({.workers = 2});
  r->block_on([]() -> asio::awaitable<void> {
    rt::Interval every(20ms, rt::MissedTick::delay);
    co_await every.tick();
    auto second_due = every.next_due();
    std::this_thread::sleep_for(75ms);
    // A lower bound for the clock reading inside tick(), which finds itself about 55 ms late, past
    // its 5 ms tolerance, and counts the next period from that reading.
    auto stalled_until = rt::Clock::now();
    auto late = co_await every.tick();
    EXPECT_EQ(late, second_due) << "the late tick is delivered";
    EXPECT_GE(every.next_due(), stalled_until + 20ms) << "no burst after it";
    auto next = co_await every.tick();
    EXPECT_GE(rt::Clock::now(), next);
  }());
}

TEST(Interval, TickWaitsUntilDue) {
  auto r = make_runtime({.workers = 2});
  r->block_on([]() -> asio::awaitable<void> {
    rt::Interval every(15ms);
    co_await every.tick();
    auto due = co_await every.tick();
    EXPECT_GE(rt::Clock::now(), due);
    co_await rt::sleep_for(1ms);
  }());
}

// The awaitable holds the timer's state, so the Interval may be moved after
// the tick was made and before it is awaited.
TEST(Interval, TickMadeBeforeAMoveStillWorks) {
  auto r = make_runtime({.workers = 2});
  r->block_on([]() -> asio::awaitable<void> {
    rt::Interval every(1ms);
    auto due = every.next_due();
    auto pending = every.tick();
    // The pending tick refers to the heap-allocated state that `moved` now owns, so `moved` has to
    // live until the await below ends.
    rt::Interval moved = std::move(every);
    EXPECT_EQ(co_await std::move(pending), due);
    EXPECT_GT(moved.next_due(), due);
  }());
}

TEST(Timers, LongestDurationsSaturateInsteadOfOverflowing) {
  auto r = make_runtime({.workers = 2});
  r->block_on([]() -> asio::awaitable<void> {
    rt::Interval rare(rt::Clock::duration::max());
    co_await rare.tick();  // due at once
    // Adding the longest duration to the construction time would overflow, so deadline_after
    // clamps to the end of the clock's range.
    EXPECT_EQ(rare.next_due(), rt::Clock::time_point::max());
    rare.reset();
    EXPECT_EQ(rare.next_due(), rt::Clock::time_point::max());
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    EXPECT_TRUE(tx.send(1).has_value());
    auto slept = co_await (rt::sleep_for(rt::Clock::duration::max()) || rx.recv());
    EXPECT_EQ(slept.index(), 1u) << "the receive ends the race";
    auto task = rt::spawn([]() -> asio::awaitable<int> { co_return 4; }());
    auto joined = co_await task.join_for(rt::Clock::duration::max());
    EXPECT_EQ(joined.value_or(rt::TaskResult<int>(0)), 4);
  }());
}

}  // namespace
