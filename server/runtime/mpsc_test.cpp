/*
 * Drives both kinds of queue, unbounded and bounded, from plain threads, from coroutines on a
 * runtime and from mixtures of the two. A case builds a channel, moves its ends to whoever is to
 * use them, then checks which values come out and which error follows them. Dropping an end is
 * part of the script: it is moved into a local of a one-line block, so that its destructor runs at
 * that exact point. Sleeps before a send or a drop only make it likely that the other side is
 * already waiting.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "server/runtime/mpsc.hpp"
#include "server/runtime/oneshot.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using rt::testing::hang_limit;
using rt::testing::make_runtime;

namespace {

// Receives until closed, bounded so that a lost close turns into a failure.
asio::awaitable<std::vector<int>> drain(rt::mpsc::Receiver<int>& rx) {
  std::vector<int> got;
  for (;;) {
    // The limit starts afresh at each receive, so it bounds the gap between two values, not the
    // whole drain.
    auto v = co_await rx.recv_for(hang_limit);
    if (!v) {
      if (v.error() == rt::mpsc::RecvTimeoutError::timeout) throw std::runtime_error("hang");
      co_return got;
    }
    got.push_back(*v);
  }
}

TEST(Unbounded, SendsFromPlainThreadsArriveInOrderPerSenderAndThenClose) {
  auto r = make_runtime();
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  constexpr int threads = 4;
  constexpr int each = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    // Copying tx into the closure gives each thread a sender of its own, which goes when the
    // thread ends. The queue therefore closes after the last producer is done, and that is what
    // lets drain return.
    producers.emplace_back([t, s = tx]() mutable {
      // The ranges of the senders do not overlap, so a value names its sender: 4001 is the second
      // value of sender 2, as 4001 / 2000 is 2 and the rest is 1.
      for (int i = 0; i < each; ++i) ASSERT_TRUE(s.send(t * each + i).has_value());
    });
  }
  { auto dropped = std::move(tx); }  // only the threads' senders remain
  auto got = r->block_on(drain(rx));
  for (auto& p : producers) p.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * each));
  std::vector<int> last(threads, -1);
  for (int v : got) {
    int t = v / each;
    // Strictly greater rules out repeats as well as swaps within one sender; how the senders
    // interleave is left open.
    EXPECT_GT(v, last[t]) << "out of order for sender " << t;
    last[t] = v;
  }
}

// Values sent together arrive together and in order, after what was queued
// before them and before what comes after, whichever sender sends it; a
// waiting receiver wakes for them; once the receiver is gone they stay with
// the sender.
TEST(Unbounded, ValuesSentTogetherArriveTogetherInOrder) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
  auto other = tx;
  ASSERT_TRUE(tx.send("a").has_value());
  std::vector<std::string> batch{"b", "c", "d"};
  EXPECT_TRUE(other.send_all(batch));
  EXPECT_TRUE(tx.send_all(std::span<std::string>()));  // nothing to send is no failure
  ASSERT_TRUE(tx.send("e").has_value());
  std::vector<std::string> got;
  // Dereferencing unchecked relies on all five values being queued already, which holds because
  // they were sent on this same thread.
  for (int i = 0; i < 5; ++i) got.push_back(*rx.try_recv());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  std::thread later([&other] {
    std::this_thread::sleep_for(20ms);
    std::vector<std::string> more{"f", "g"};
    EXPECT_TRUE(other.send_all(more));
  });
  EXPECT_EQ(r->block_on(rx.recv_for(hang_limit)), "f");
  later.join();
  EXPECT_EQ(rx.try_recv(), "g");

  { auto gone = std::move(rx); }
  std::vector<std::string> kept{"h", "i"};
  EXPECT_FALSE(tx.send_all(kept));
  // A refused batch must leave the strings unmoved, so that the caller can still use them.
  EXPECT_EQ(kept, (std::vector<std::string>{"h", "i"}));
}

TEST(Unbounded, QueuedValuesOutliveTheSendersAndThenTheQueueIsClosed) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
  auto tx2 = tx;
  tx.send("a");
  tx2.send("b");
  EXPECT_EQ(rx.try_recv(), "a");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), std::unexpected(rt::mpsc::TryRecvError::empty));  // tx2 still there
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv(), std::unexpected(rt::mpsc::TryRecvError::closed));
}

TEST(Unbounded, SendFailsAndGivesTheValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("lost?");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().value, "lost?");
}

TEST(Unbounded, ClosedReceiverKeepsWhatIsQueued) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  tx.send(1);
  rx.close();
  EXPECT_FALSE(tx.send(2).has_value());
  EXPECT_EQ(rx.try_recv(), 1);
}

// A request that carries a reply sender: dropping the receiver that was closed
// first must still release the queued request, or its caller waits for ever.
TEST(Unbounded, ClosedThenDroppedReceiverReleasesWhatIsQueued) {
  auto [reply_tx, reply_rx] = rt::oneshot::channel<int>();
  auto [tx, rx] = rt::mpsc::unbounded_channel<rt::oneshot::Sender<int>>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)).has_value());
  rx.close();
  { auto gone = std::move(rx); }
  // The queue was the last owner of the reply sender. Had the request stayed queued, that sender
  // would still exist and this would read empty instead of closed.
  EXPECT_EQ(reply_rx.try_recv(), std::unexpected(rt::oneshot::TryRecvError::closed));
}

// Limits as long as the clock allows mean "no limit", not an overflow.
TEST(Unbounded, LongestTimeLimitsWaitWithoutOverflow) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  std::thread later([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    s.send(7);
  });
  // Adding the longest duration to the current time overflows the clock's count; a deadline
  // computed that way could lie in the past and end the wait before 7 arrives.
  auto got = r->block_on(rx.recv_for(std::chrono::steady_clock::duration::max()));
  later.join();
  EXPECT_EQ(got, 7);
  EXPECT_EQ(rx.recv_timeout(std::chrono::steady_clock::duration::max()),
            std::unexpected(rt::mpsc::RecvTimeoutError::closed));
}

TEST(Unbounded, AsyncReceiveWakesOnASendFromAPlainThread) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  std::thread later([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    s.send(5);
  });
  auto got = r->block_on([](rt::mpsc::Receiver<int>& q) -> asio::awaitable<std::optional<int>> {
    co_return co_await q.recv();
  }(rx));
  later.join();
  EXPECT_EQ(got, 5);
}

// A receive that loses a race against a timer takes nothing: over many races
// with values arriving at arbitrary moments, every value is received once, in
// order.
TEST(Unbounded, CancelledReceivesLoseNoValue) {
  auto r = make_runtime();
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  constexpr int count = 3000;
  std::thread producer([s = std::move(tx)]() mutable {
    for (int i = 0; i < count; ++i) {
      s.send(i);
      if (i % 7 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto result = r->block_on([](rt::mpsc::Receiver<int>& q) -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> got;
    int timeouts = 0;
    auto deadline = std::chrono::steady_clock::now() + hang_limit;
    // A single receive is cut short by its timer, so the loop needs a bound of its own: without it
    // a lost close would keep it spinning for ever.
    while (std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 20us);
      // The operator runs both, cancels the one still pending once the other finishes, and gives a
      // variant: index 0 for the receive, 1 for the timer.
      auto which = co_await (q.recv() || timer.async_wait(asio::use_awaitable));
      // Had the cancelled receive already taken a value, it would be discarded here and leave a
      // gap in got.
      if (which.index() == 1) {
        ++timeouts;
        continue;
      }
      auto v = std::get<0>(which);
      if (!v) break;
      got.push_back(*v);
    }
    co_return std::pair{got, timeouts};
  }(rx));
  producer.join();
  auto& got = result.first;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count)) << "timeouts: " << result.second;
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], i);
}

TEST(Unbounded, ReceiveWithATimeLimit) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  r->block_on([](rt::mpsc::UnboundedSender<int> s, rt::mpsc::Receiver<int>& q) -> asio::awaitable<void> {
    auto nothing = co_await q.recv_for(5ms);
    EXPECT_EQ(nothing, std::unexpected(rt::mpsc::RecvTimeoutError::timeout));
    s.send(3);
    // A limit of zero still has to look at the queue before giving up, so the 3 already sent comes
    // out rather than a time-out.
    auto three = co_await q.recv_for(0ms);
    EXPECT_EQ(three, 3);
    { auto gone = std::move(s); }
    auto closed = co_await q.recv_for(hang_limit);
    EXPECT_EQ(closed, std::unexpected(rt::mpsc::RecvTimeoutError::closed));
  }(std::move(tx), rx));
}

TEST(Bounded, TrySendFailsWhenFullAndHandsTheValueBack) {
  auto [tx, rx] = rt::mpsc::channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("1").has_value());
  EXPECT_TRUE(tx.try_send("2").has_value());
  auto full = tx.try_send("3");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().reason, rt::mpsc::TrySendFailure::full);
  EXPECT_EQ(full.error().value, "3");
  EXPECT_EQ(rx.try_recv(), "1");
  EXPECT_TRUE(tx.try_send("3").has_value());
  { auto gone = std::move(rx); }
  // The queue was full again when the receiver went. The reason must still be closed, since full
  // would invite a retry that can never succeed.
  auto closed = tx.try_send("4");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().reason, rt::mpsc::TrySendFailure::closed);
}

TEST(Bounded, AsyncSendWaitsForSpace) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  // The lambda object dies at the end of this statement while the coroutine may still be running.
  // It therefore captures nothing and takes the sender as a parameter, which lives in the
  // coroutine's frame.
  auto sending = r->spawn([](rt::mpsc::Sender<int> s) -> asio::awaitable<bool> {
    auto sent = co_await s.send(2);
    co_return sent.has_value();
  }(tx));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sending.is_finished()) << "a send into a full queue must wait";
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv(), 1);
  // Taking 1 frees the slot, but the task puts 2 in from a worker thread, so this receive has to
  // be able to wait.
  EXPECT_EQ(rx.recv_timeout(hang_limit), 2);
  auto ok = sending.blocking_join();
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

TEST(Bounded, WaitingAsyncSendFailsWhenTheReceiverGoes) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto sending = r->spawn([](rt::mpsc::Sender<int> s) -> asio::awaitable<int> {
    auto sent = co_await s.send(2);
    // -1 stands for a send that went through; otherwise the task returns the value handed back,
    // which must be 2.
    co_return sent.has_value() ? -1 : sent.error().value;
  }(tx));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  auto back = sending.blocking_join();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 2);
}

// The connection threads' pattern: a plain reader thread blocks on a full
// queue; the consumer is another plain thread with a receive time-out.
TEST(Bounded, PlainThreadsBlockWhileFullAndNeverExceedTheCapacity) {
  constexpr std::size_t capacity = 8;
  constexpr int count = 5000;
  auto [tx, rx] = rt::mpsc::channel<int>(capacity);
  std::atomic<bool> over{false};
  std::thread reader([s = std::move(tx)]() mutable {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(s.blocking_send(i).has_value());
  });
  std::vector<int> got;
  for (;;) {
    // Only this thread removes values, so a size above 8 seen here would be a real breach and not
    // a stale reading.
    if (rx.size() > capacity) over = true;
    auto v = rx.recv_timeout(hang_limit);
    if (!v) {
      EXPECT_EQ(v.error(), rt::mpsc::RecvTimeoutError::closed);
      break;
    }
    got.push_back(*v);
    if (got.size() % 500 == 0) std::this_thread::sleep_for(1ms);  // let it fill up
  }
  reader.join();
  EXPECT_FALSE(over);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], i);
}

TEST(Bounded, BlockedPlainSenderIsReleasedWhenTheReceiverGoes) {
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  // 0 means the thread never got an answer, 1 that the value was accepted, 2 that the send was
  // refused.
  std::atomic<int> outcome{0};
  std::thread t([&, s = std::move(tx)]() mutable {
    outcome = s.blocking_send(1).has_value() ? 1 : 2;
  });
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  t.join();
  EXPECT_EQ(outcome.load(), 2);
}

TEST(Bounded, CancelledReceivesLoseNoValueWithAsyncSenders) {
  auto r = make_runtime();
  // With room for 4 out of 2000 values the producer may have to wait for space, so a cancelled
  // receive must neither lose a value nor leave that sender waiting.
  auto [tx, rx] = rt::mpsc::channel<int>(4);
  constexpr int count = 2000;
  auto producer = r->spawn([](rt::mpsc::Sender<int> s) -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      if (!(co_await s.send(i))) throw std::runtime_error("receiver gone");
    }
  }(std::move(tx)));
  auto got = r->block_on([](rt::mpsc::Receiver<int>& q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10us);
      auto which = co_await (q.recv() || timer.async_wait(asio::use_awaitable));
      if (which.index() == 1) continue;
      auto v = std::get<0>(which);
      if (!v) break;
      out.push_back(*v);
    }
    co_return out;
  }(rx));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(producer.blocking_join().has_value());
}

// Senders assigned over each other, or onto themselves, keep the count of
// senders right: the queue closes only when the last one goes.
TEST(Unbounded, AssignedSendersCloseTheQueueOnlyWhenTheLastGoes) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  auto& same = tx;
  // same is tx itself. An assignment that let go of its old share before taking the new one would
  // bring the count to zero here and close the queue.
  tx = same;
  EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::empty);
  {
    auto copy = tx;
    tx = copy;
    // The move drops copy's own share and hands it that of tx: two senders become one, and tx
    // holds none.
    copy = std::move(tx);
    EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::empty);
    ASSERT_TRUE(copy.send(1).has_value());
  }
  EXPECT_EQ(rx.try_recv(), 1);
  // copy, the last sender with a share, ended with the block; tx is still in scope but no longer
  // holds the queue open.
  EXPECT_EQ(rx.try_recv().error(), rt::mpsc::TryRecvError::closed);
}

// A wake without a value: queued values come first, wakes made before the
// receiver looked count as one, and a waker neither keeps the queue open nor
// outlives the receiver.
TEST(Unbounded, WakesComeAfterQueuedValuesAndCountOnce) {
  auto r = make_runtime();
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  auto waker = rx.waker();
  ASSERT_TRUE(tx.send(1).has_value());
  EXPECT_TRUE(waker.wake());
  EXPECT_TRUE(waker.wake());
  ASSERT_TRUE(tx.send(2).has_value());
  { auto gone = std::move(tx); }
  auto got = r->block_on([](rt::mpsc::Receiver<int>& q) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Four receives cover the sequence: 1 and 2, though 2 was sent after the wakes, then one woken
    // for the two wakes, and closed last, although the sender went before the first receive.
    for (int i = 0; i < 4; ++i) {
      auto v = co_await q.recv_or_wake();
      if (v) seen.push_back(std::to_string(*v));
      else seen.push_back(v.error() == rt::mpsc::WakeReason::woken ? "woken" : "closed");
    }
    co_return seen;
  }(rx));
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "woken", "closed"}));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(waker.wake());
}

// A receiver waiting with nothing queued is woken by a wake from a plain
// thread, and then learns that the queue closed.
TEST(Unbounded, WakeFromAPlainThreadEndsAWaitingReceive) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  std::thread later([w = rx.waker(), s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(w.wake());
    // Dropping the sender after the wake leaves both pending if the receiver is slow; the wake is
    // reported before the close, so the order checked below holds then too.
    auto gone = std::move(s);
  });
  auto got = r->block_on([](rt::mpsc::Receiver<int>& q) -> asio::awaitable<std::pair<bool, bool>> {
    auto first = co_await q.recv_or_wake();
    auto second = co_await q.recv_or_wake();
    co_return std::pair{!first && first.error() == rt::mpsc::WakeReason::woken,
                        !second && second.error() == rt::mpsc::WakeReason::closed};
  }(rx));
  later.join();
  EXPECT_TRUE(got.first);
  EXPECT_TRUE(got.second);
}

}  // namespace
