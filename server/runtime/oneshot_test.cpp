/*
 * Checks how a one-shot channel ends: with its value delivered, with the sender gone without
 * sending, with the receiver gone first, or with a value whose move throws. Where a task waits,
 * the sender lives in a plain thread's closure and block_on holds the test until that thread has
 * sent or let go; the other checks run on the test's own thread.
 */
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "server/runtime/oneshot.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using rt::testing::make_runtime;

namespace {

// Turns an error into a fixed text, so both outcomes compare as strings. rx is a reference and has
// to outlive the coroutine, which it does while the caller sits in block_on.
asio::awaitable<std::string> await_reply(rt::oneshot::Receiver<std::string>& rx) {
  auto v = co_await rx.recv();
  co_return v ? *v : "no reply";
}

TEST(Oneshot, ValueSentFromAPlainThreadReachesTheWaitingTask) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  std::thread t([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(s.send("held").has_value());
  });
  EXPECT_EQ(r->block_on(await_reply(rx)), "held");
  t.join();
}

TEST(Oneshot, DroppedSenderGivesTheReceiverAnError) {
  auto r = make_runtime({.workers = 2});
  {
    auto [tx, rx] = rt::oneshot::channel<std::string>();
    // The thread never sends: its sender is destroyed with the closure, which wakes the receiver
    // without a value.
    std::thread t([s = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    EXPECT_EQ(r->block_on(await_reply(rx)), "no reply");
    t.join();
  }
  {
    auto [tx, rx] = rt::oneshot::channel<std::string>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(rt::oneshot::TryRecvError::empty));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), std::unexpected(rt::oneshot::TryRecvError::closed));
    EXPECT_EQ(rx.blocking_recv(), std::unexpected(rt::oneshot::RecvError{}));
  }
}

TEST(Oneshot, SendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send("answer");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "answer");
}

TEST(Oneshot, OnlyOneValueIsEverDelivered) {
  auto [tx, rx] = rt::oneshot::channel<int>();
  EXPECT_TRUE(tx.send(1).has_value());
  // The first send gave up the sender's state, so this one fails before it reaches the channel and
  // 2 comes back as the error.
  EXPECT_EQ(tx.send(2), std::unexpected(2)) << "a used sender cannot send again";
  EXPECT_EQ(rx.blocking_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(rt::oneshot::TryRecvError::closed));
}

// A value whose move throws never arrives, but the waiting receiver is woken
// and learns that the sender is gone.
// (It moves once, into `send`'s parameter, and throws on the next move.)
struct ThrowsOnMove {
  ThrowsOnMove() = default;
  // Traced through send: v starts with 1 move left, the parameter made from it has 0, and moving
  // that into the channel throws.
  ThrowsOnMove(ThrowsOnMove&& other) : moves_left(other.moves_left - 1) {
    if (other.moves_left == 0) throw std::runtime_error("move");
  }
  ThrowsOnMove& operator=(ThrowsOnMove&&) = default;
  int moves_left = 1;
};

TEST(Oneshot, ReceiverIsWokenWhenMovingTheValueInThrows) {
  auto r = make_runtime({.workers = 2});
  auto [tx, rx] = rt::oneshot::channel<ThrowsOnMove>();
  std::thread sender([s = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    ThrowsOnMove v;
    EXPECT_THROW((void)s.send(std::move(v)), std::runtime_error);
  });
  auto got = r->block_on([](rt::oneshot::Receiver<ThrowsOnMove>& q) -> asio::awaitable<int> {
    // The race with hang_limit turns a missed wake into -1 instead of a hang.
    auto outcome = co_await (q.recv() || rt::sleep_for(rt::testing::hang_limit));
    if (outcome.index() == 1) co_return -1;  // never woken
    co_return std::get<0>(outcome).has_value() ? 1 : 0;
  }(rx));
  sender.join();
  EXPECT_EQ(got, 0) << "woken, without a value";
}

}  // namespace
