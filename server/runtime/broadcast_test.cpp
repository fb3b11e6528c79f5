/*
 * Drives a broadcast channel through delivery, lag, closing, cancellation and copying of its
 * senders. Some tests read with try_recv on the test thread, which needs no runtime; the others
 * run a coroutine on a runtime and gather what the receiver gave. Closing is set off by moving a
 * sender into a block-scoped variable, whose destruction drops it from the shared count. A
 * receiver must exist before the send it is to see, so the order of subscribe and send decides
 * each expected result.
 */
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "server/runtime/broadcast.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using rt::broadcast::RecvError;
using rt::testing::hang_limit;
using rt::testing::make_runtime;

namespace {

// What one receiver sees until the channel closes: values as text, a lag as
// "lagged N".
asio::awaitable<std::vector<std::string>> record(rt::broadcast::Receiver<int>& rx) {
  std::vector<std::string> seen;
  for (;;) {
    // Made anew on each pass, so the limit bounds each single receive and not the whole recording.
    asio::steady_timer limit(co_await asio::this_coro::executor, hang_limit);
    auto which = co_await (rx.recv() || limit.async_wait(asio::use_awaitable));
    if (which.index() == 1) throw std::runtime_error("hang");
    auto& got = std::get<0>(which);
    if (got) {
      seen.push_back(std::to_string(*got));
    } else if (got.error().lagged()) {
      // A lag does not end the loop: the receiver's position has already moved to the oldest kept
      // value, which the next receive gives.
      seen.push_back("lagged " + std::to_string(got.error().skipped));
    } else {
      co_return seen;
    }
  }
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  auto r = make_runtime();
  // Capacity 16 exceeds the ten values sent, so neither receiver can lag however slowly its task
  // runs.
  auto [tx, rx1] = rt::broadcast::channel<int>(16);
  auto rx2 = tx.subscribe();
  auto h1 = r->spawn(record(rx1));
  auto h2 = r->spawn(record(rx2));
  for (int i = 0; i < 10; ++i) {
    auto n = tx.send(i);
    ASSERT_TRUE(n.has_value());
    // Both receivers live in this scope until the test ends, so the count stays 2 even if a task
    // has not started yet.
    EXPECT_EQ(*n, 2u);
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
  }
  { auto gone = std::move(tx); }
  std::vector<std::string> all{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  auto s1 = h1.blocking_join();
  auto s2 = h2.blocking_join();
  ASSERT_TRUE(s1.has_value() && s2.has_value());
  EXPECT_EQ(*s1, all);
  EXPECT_EQ(*s2, all);
}

// A receiver that falls more than the capacity behind learns by how much and
// continues with the oldest value kept; the others are not held back.
TEST(Broadcast, SlowReceiverLagsAndContinuesWithTheOldestKeptValue) {
  auto [tx, slow] = rt::broadcast::channel<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto late = tx.subscribe();  // sees only what comes next
  tx.send(10);
  { auto gone = std::move(tx); }

  // Reading starts only after all sends, which makes the lag exact: with capacity 4, eleven values
  // leave 7 to 10 kept, and a position of 0 is 7 behind.
  auto r = make_runtime({.workers = 2});
  auto seen = r->block_on(record(slow));
  EXPECT_EQ(seen, (std::vector<std::string>{"lagged 7", "7", "8", "9", "10"}));
  EXPECT_EQ(r->block_on(record(late)), (std::vector<std::string>{"10"}));
}

TEST(Broadcast, TryRecvReportsEmptyLagAndClose) {
  auto [tx, rx] = rt::broadcast::channel<int>(2);
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvFailure::empty);
  tx.send(1);
  tx.send(2);
  tx.send(3);
  auto lag = rx.try_recv();
  ASSERT_FALSE(lag.has_value());
  // Three sends into capacity 2 evict the value 1, so the oldest kept has sequence number 1 while
  // the receiver still stands at 0.
  EXPECT_EQ(lag.error(), (rt::broadcast::TryRecvError{rt::broadcast::TryRecvFailure::lagged, 1}));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvFailure::closed);
}

TEST(Broadcast, SendWithoutReceiversFailsAndKeepsNothing) {
  auto [tx, rx] = rt::broadcast::channel<std::string>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send("nobody");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, "nobody");
  // Starts at the next sequence number, which the refused send did not advance.
  auto rx2 = tx.subscribe();
  tx.send("later");
  EXPECT_EQ(rx2.try_recv(), "later");
  EXPECT_EQ(rx2.try_recv().error().kind, rt::broadcast::TryRecvFailure::empty);
}

TEST(Broadcast, ClosesOnlyWhenTheLastSenderIsGone) {
  auto [tx, rx] = rt::broadcast::channel<int>(4);
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  tx2.send(1);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvFailure::empty);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvFailure::closed);
}

TEST(Broadcast, CancelledReceivesLoseNoValue) {
  auto r = make_runtime();
  // The capacity is above the 2000 values sent, so a lag here can only mean an error.
  auto [tx, rx] = rt::broadcast::channel<int>(4096);
  constexpr int count = 2000;
  // The thread's callable owns the only sender, so the channel closes when the producer finishes,
  // and that ends the reading loop.
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < count; ++i) {
      s.send(i);
      if (i % 5 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto got = r->block_on([](rt::broadcast::Receiver<int>& q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20us);
      auto which = co_await (q.recv() || timer.async_wait(asio::use_awaitable));
      // The timer won and the receive was cancelled. The position moves only in the locked step
      // that copies a value out, so the next receive must resume at the same value.
      if (which.index() == 1) continue;
      auto& v = std::get<0>(which);
      if (!v) {
        if (v.error().lagged()) throw std::runtime_error("lagged");
        break;
      }
      out.push_back(*v);
    }
    co_return out;
  }(rx));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], i);
}

TEST(Broadcast, AssignedSendersCloseOnlyWhenTheLastGoes) {
  auto [tx, rx] = rt::broadcast::channel<int>(4);
  auto& same = tx;
  tx = same;
  // Self-assignment must leave the sender count at 1; a drop to 0 would report closed here instead
  // of empty.
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvFailure::empty);
  {
    auto copy = tx;
    tx = copy;
    // The copy gives up its own share and takes over that of tx, leaving one sender, which goes at
    // the end of the block.
    copy = std::move(tx);
    ASSERT_TRUE(copy.send(1).has_value());
  }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, rt::broadcast::TryRecvFailure::closed);
}

}  // namespace
