/*
 * Checks that the channel headers compile together and that each kind of channel can be created,
 * with one value passed through the unbounded queue.
 */
#include "server/runtime/mpsc.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/watch.hpp"
#include "server/runtime/oneshot.hpp"
#include "server/runtime/signal.hpp"
#include "server/runtime/testing.hpp"

TEST(Smoke, Compiles) {
  auto rt = rt::testing::make_runtime();
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  tx.send(1);
  // The value is already queued, so the optional can be dereferenced unchecked.
  auto v = rt->block_on([](rt::mpsc::Receiver<int>& r) -> boost::asio::awaitable<int> { co_return *co_await r.recv(); }(rx));
  EXPECT_EQ(v, 1);
  auto [btx, brx] = rt::broadcast::channel<int>(4);
  auto [wtx, wrx] = rt::watch::channel<int>(0);
  auto [otx, orx] = rt::oneshot::channel<int>();
  auto [ctx, crx] = rt::mpsc::channel<int>(4);
}
