/*
 * Checks the watch channel and first_of from plain threads and from coroutines. A store raises the
 * channel's version, and a receiver compares it with its own seen version; has_changed shows the
 * result without waiting or marking anything seen. The coroutine lambdas take their channel ends
 * as parameters, not captures, because the closure is a temporary that dies while a spawned
 * coroutine still runs. Ends passed by reference go to block_on, which returns after the coroutine
 * has ended.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/mpsc.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/select.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"
#include "server/runtime/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::hang_limit;
using rt::testing::make_runtime;

namespace {

TEST(Watch, ChangedWaitsForANewerValueAndSeveralSendsCoalesce) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::watch::channel<std::string>("first");
  EXPECT_EQ(rx.borrow(), "first");
  // The channel starts at version 0 and its receiver with 0 seen, so the initial value does not
  // count as a change.
  EXPECT_EQ(rx.has_changed(), false);

  // The task gets its own copy of rx, since one receiver may not be used by two tasks at once; the
  // copy's seen version then moves independently.
  auto waiting = r->spawn([](rt::watch::Receiver<std::string> w) -> asio::awaitable<std::string> {
    auto ok = co_await w.changed();
    if (!ok) co_return "error";
    co_return w.borrow();
  }(rx));
  // Time for the task to reach its wait. If it starts later still, the test holds: its copy has
  // seen version 0, so the send is noticed on the first look.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiting.is_finished()) << "changed must wait for a send";
  tx.send("second");
  auto got = waiting.blocking_join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "second");

  // Two sends before a look: one change, the latest value.
  tx.send("third");
  // Now at version 3 while rx has seen 0. A single changed() jumps the seen version from 0 to 3,
  // so no further change is left.
  tx.send("fourth");
  EXPECT_EQ(rx.has_changed(), true);
  auto seen = r->block_on([](rt::watch::Receiver<std::string>& w) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto first = co_await w.changed();
    out.push_back(first ? w.borrow() : "error");
    // The fallback true makes a closed channel read as "changed again", which fails the comparison
    // below.
    out.push_back(w.has_changed().value_or(true) ? "changed again" : "no further change");
    co_return out;
  }(rx));
  EXPECT_EQ(seen, (std::vector<std::string>{"fourth", "no further change"}));
}

TEST(Watch, ReceiverLearnsTheSenderIsGoneAfterTheLastChange) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::watch::channel(0);
  tx.send(7);
  { auto gone = std::move(tx); }
  // The sender is already destroyed here, but changed() compares versions before it looks at
  // sender_gone, so the unseen 7 is reported ahead of the closure.
  auto outcome = r->block_on([](rt::watch::Receiver<int>& w) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await w.changed();  // the unseen 7 first
    out.push_back(a ? "changed to " + std::to_string(w.borrow()) : "closed");
    auto b = co_await w.changed();
    out.push_back(b ? "changed" : "closed");
    co_return out;
  }(rx));
  EXPECT_EQ(outcome, (std::vector<std::string>{"changed to 7", "closed"}));
  // Unlike changed(), has_changed() tests sender_gone first and fails whether or not a newer
  // version exists.
  EXPECT_FALSE(rx.has_changed().has_value());
  EXPECT_EQ(rx.borrow(), 7) << "the last value stays readable";
}

TEST(Watch, WaitingReceiverIsWokenWhenTheSenderIsDropped) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::watch::channel(false);
  auto waiting = r->spawn([](rt::watch::Receiver<bool> w) -> asio::awaitable<bool> {
    co_return (co_await w.changed()).has_value();
  }(rx));
  // Lets the task block first, so that the drop has a waiter to wake; a task that is late finds
  // sender_gone set on its first look instead.
  std::this_thread::sleep_for(5ms);
  { auto gone = std::move(tx); }
  auto got = waiting.blocking_join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

TEST(Watch, SendWithoutReceiversStoresNothingButSendReplaceDoes) {
  auto [tx, rx] = rt::watch::channel(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send(2);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, 2);
  // send() returns before the swap when the receiver count is 0, so value and version are
  // untouched.
  EXPECT_EQ(tx.borrow(), 1);
  EXPECT_EQ(tx.send_replace(3), 1);
  EXPECT_EQ(tx.borrow(), 3);
  // The version is read and the receiver counted under one lock, so no send can fall between the
  // two. Here the new receiver starts with version 1 seen.
  auto fresh = tx.subscribe();
  EXPECT_EQ(fresh.has_changed(), false) << "a new receiver has seen the current value";
  EXPECT_EQ(fresh.borrow(), 3);
}

TEST(Watch, SendIfModifiedWakesOnlyOnAChange) {
  auto [tx, rx] = rt::watch::channel(std::string("port"));
  // The callback returns false, so the version does not move and nobody is woken.
  EXPECT_FALSE(tx.send_if_modified([](std::string& v) {
    if (v == "port") return false;
    v = "port";
    return true;
  }));
  EXPECT_EQ(rx.has_changed(), false);
  EXPECT_TRUE(tx.send_if_modified([](std::string& v) {
    v = "other";
    return true;
  }));
  EXPECT_EQ(rx.has_changed(), true);
  EXPECT_EQ(rx.borrow_and_update(), "other");
  EXPECT_EQ(rx.has_changed(), false);
}

// The shutdown signal's pattern: many tasks wait for `true`, sent from a
// plain thread.
TEST(Watch, WaitForAPredicateAcrossThreads) {
  auto r = make_runtime();
  auto [tx, rx] = rt::watch::channel(false);
  std::vector<rt::JoinHandle<bool>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(r->spawn([](rt::watch::Receiver<bool> w) -> asio::awaitable<bool> {
      auto v = co_await w.wait_for([](bool b) { return b; });
      co_return v.has_value() && *v;
    }(rx)));
  }
  // The closure owns the sender, so the channel closes when the thread is done with it.
  std::thread setter([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send(true);
    std::this_thread::sleep_for(5ms);  // the receivers must not need the sender alive
  });
  for (auto& t : tasks) {
    auto got = t.blocking_join();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got);
  }
  // Once joined, the sender is gone. The wait_for below still succeeds because it tests the
  // predicate on the stored value before it checks for a missing sender.
  setter.join();
  // Already true: no wait at all.
  auto now = r->block_on([](rt::watch::Receiver<bool>& w) -> asio::awaitable<bool> {
    auto v = co_await w.wait_for([](bool b) { return b; });
    co_return v.has_value();
  }(rx));
  EXPECT_TRUE(now) << "a value that already satisfies the predicate is given even after the sender left";
}

TEST(Watch, ACopiedReceiverHasSeenWhatTheOriginalHasSeen) {
  auto [tx, rx] = rt::watch::channel(0);
  tx.send(1);
  auto copy_unseen = rx;
  EXPECT_EQ(copy_unseen.has_changed(), true);
  // Marks version 1 seen for rx alone; copy_unseen keeps its own counter, so a copy taken from now
  // on differs from it.
  rx.borrow_and_update();
  auto copy_seen = rx;
  EXPECT_EQ(copy_seen.has_changed(), false);
  EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST(Watch, AssignedReceiversAreCountedOnce) {
  auto [tx, rx] = rt::watch::channel(0);
  auto other = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  // Assignment takes its argument by value and swaps. The count is 3 while the copy exists and
  // falls back to 2 when the parameter, now holding the old state, is destroyed.
  other = rx;
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto& same = other;
  // Self-assignment copies before anything is released, so the receiver never lets go of the state
  // it is reading.
  other = same;
  EXPECT_EQ(tx.receiver_count(), 2u);
  // A move adds no receiver, while the one rx held before is dropped: 2 becomes 1.
  rx = std::move(other);
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(1).has_value());
}

}  // namespace

// first_of: the winner among several waits, and nothing taken by a loser.
namespace runtime_first_of_test {

using Taken = std::pair<std::size_t, bool>;  // the winner's index; whether a change is still unseen

// A wait that ignores its cancellation and ends on its own a while later.
asio::awaitable<void> stubborn() {
  // Blocks a real thread instead of awaiting a timer, so a cancellation has nothing to interrupt.
  // 300 ms is far beyond the 20 ms timer it competes with.
  auto nap = [] { std::this_thread::sleep_for(300ms); };
  co_await rt::spawn_blocking(std::move(nap));
}

TEST(FirstOf, AChangeTakenByTheFirstWaitIsItsWinEvenWhileALoserIsSlowToEnd) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::watch::channel(0);
  tx.send_replace(1);
  // The change is ready at once; the stubborn wait before it ends only well
  // after the timer after it. Chained `||` groups gave the timer the win
  // here, and the change, marked seen, was lost.
  auto taken = r->block_on([](rt::watch::Receiver<int> w) -> asio::awaitable<Taken> {
    // Making these awaitables starts nothing; they run when first_of is awaited. The argument
    // order sets the indexes: slow 0, change 1, soon 2.
    auto slow = stubborn();
    auto change = w.changed();
    auto soon = rt::sleep_for(20ms);
    auto won = co_await rt::first_of(std::move(slow), std::move(change), std::move(soon));
    // `w` shares its seen counter with the `change` awaitable, so has_changed() tells whether that
    // wait marked version 1 as seen.
    co_return Taken{won.index(), w.has_changed().value_or(false)};
  }(rx));
  EXPECT_EQ(taken.first, 1u);
  EXPECT_FALSE(taken.second);
}

TEST(FirstOf, ALosingChangeStaysUnseenAndValuesComeAtTheirIndex) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::watch::channel(0);
  auto [qtx, qrx] = rt::mpsc::channel<std::string>(4);
  ASSERT_TRUE(qtx.try_send("queued"));
  // The queued value wins; the watch, changed only afterwards, is still
  // unseen for the next wait.
  auto first = r->block_on([](rt::mpsc::Receiver<std::string>& q, rt::watch::Receiver<int> w,
                              rt::watch::Sender<int>& s) -> asio::awaitable<std::string> {
    auto change = w.changed();
    auto next = q.recv();
    auto won = co_await rt::first_of(std::move(change), std::move(next));
    // The losing wait ended without touching the seen version, so this store leaves version 1
    // against 0 seen.
    s.send_replace(2);
    // Also keeps the dereference of the received value further down from running on an empty
    // result.
    if (won.index() != 1 || !std::get<1>(won)) co_return "index " + std::to_string(won.index());
    auto again = w.changed();
    auto more = q.recv();
    // The queue is empty by now, so the receive has to wait while the change is ready at once and
    // wins with index 0.
    auto second = co_await rt::first_of(std::move(again), std::move(more));
    co_return *std::get<1>(won) + (second.index() == 0 ? " then the change" : " then no change");
  }(qrx, rx, tx));
  EXPECT_EQ(first, "queued then the change");
}

TEST(FirstOf, WhenEveryWaitFailsTheFirstFailureIsThrown) {
  auto r = make_runtime({.workers = 2});
  auto what = r->block_on([]() -> asio::awaitable<std::string> {
    // The co_return is never reached, but it makes the lambda a coroutine. Without it the throw
    // would happen right here, at the call, and not when first_of awaits it.
    auto one = []() -> asio::awaitable<int> { throw std::runtime_error("one"); co_return 1; }();
    auto two = []() -> asio::awaitable<void> {
      // The delay fixes the order of the failures, so "one" is certain to come first.
      co_await rt::sleep_for(10ms);
      throw std::runtime_error("two");
    }();
    try {
      (void)co_await rt::first_of(std::move(one), std::move(two));
    } catch (const asio::multiple_exceptions& e) {
      try {
        // The first failure is held as an exception_ptr, and its message can be read only by
        // throwing it again.
        std::rethrow_exception(e.first_exception());
      } catch (const std::exception& inner) {
        co_return inner.what();
      }
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(what, "one");
}

}  // namespace runtime_first_of_test
