// The pool of idle driver connections: a connection comes back only for its
// own port and only once, and one kept past the limit is closed instead of
// handed out (its peer sees the end of the stream).

#include "server/driver/idle_pool.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace driver_idle_pool_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair on loopback: the pooled end and the end that plays the driver.
struct Pair {
  tcp::socket near;
  tcp::socket far;
};

class IdlePoolTest : public ::testing::Test {
 protected:
  Pair connect() {
    tcp::socket near(io_);
    near.connect(acceptor_.local_endpoint());
    tcp::socket far = acceptor_.accept();
    return Pair{std::move(near), std::move(far)};
  }
  // The far end's view of the pooled end: a byte sent through it arrives.
  static void expect_joined(tcp::socket& near, tcp::socket& far) {
    asio::write(near, asio::buffer("x", 1));
    char got = 0;
    asio::read(far, asio::buffer(&got, 1));
    EXPECT_EQ(got, 'x');
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
};

TEST_F(IdlePoolTest, HandsBackEachConnectionOnceAndOnlyForItsPort) {
  driver::IdlePool pool(std::chrono::hours(1));
  EXPECT_FALSE(pool.take(4000).has_value());
  auto a = connect();
  auto b = connect();
  pool.give(4000, std::move(a.near));
  pool.give(4001, std::move(b.near));

  EXPECT_FALSE(pool.take(4002).has_value());
  auto first = pool.take(4001);
  ASSERT_TRUE(first.has_value());
  expect_joined(*first, b.far);
  EXPECT_FALSE(pool.take(4001).has_value());

  auto second = pool.take(4000);
  ASSERT_TRUE(second.has_value());
  expect_joined(*second, a.far);
  EXPECT_FALSE(pool.take(4000).has_value());
}

TEST_F(IdlePoolTest, ConnectionsKeptPastTheLimitAreClosedNotHandedOut) {
  // A zero limit: every kept connection has expired by the next look.
  driver::IdlePool pool(std::chrono::steady_clock::duration::zero());
  auto a = connect();
  auto b = connect();
  pool.give(4000, std::move(a.near));
  pool.give(4001, std::move(b.near));
  // Asking for one port clears the expired connections of every port.
  EXPECT_FALSE(pool.take(4000).has_value());
  for (auto* far : {&a.far, &b.far}) {
    char got = 0;
    boost::system::error_code ec;
    asio::read(*far, asio::buffer(&got, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_FALSE(pool.take(4001).has_value());
}

}  // namespace driver_idle_pool_test
