/*
 * Checks the TCP transport against real sockets on the loopback interface. A socat echo server
 * covers the whole life of a connection: options, split, quiet reads, an echo and the end of the
 * stream. LoopbackSocket stands in for peers that refuse, accept or stay silent, which drives the
 * time-out and the order in which endpoints are tried. Address parsing is tested through a table.
 */
#include "cnc-controller/transport/tcp.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include "cnc-controller/transport/child_process_for_tests.hpp"
#include "cnc-controller/transport/loopback_for_tests.hpp"

namespace cnc_controller::transport {
namespace {

using namespace std::chrono_literals;

using test_support::LoopbackSocket;

// A free loopback port for a helper program to listen on.
int free_port() { return LoopbackSocket(false).port; }

int int_option(int fd, int level, int name) {
  // A failed getsockopt leaves -1, which none of the equality checks on options accepts.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(Tcp, EchoThroughSocatWithTheControllerSocketOptions) {
  const int port = free_port();
  test_support::ChildProcess socat(
      {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
  ASSERT_TRUE(socat.started());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Starts as an error because a default-constructed result would count as a success holding a
  // null pointer.
  IoResult<std::unique_ptr<Tcp>> tcp = io_fail(ErrorKind::Other, "not tried");
  // A started socat may not be listening yet, so early refusals are expected and the connect is
  // repeated.
  ASSERT_TRUE(test_support::eventually([&] {
    tcp = Tcp::connect_timeout(address, 3s);
    return tcp.has_value();
  })) << tcp.error().message;

  const int fd = (*tcp)->native_handle();
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
#if defined(TCP_KEEPIDLE)
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
#else
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPALIVE), 5);
#endif
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  // Compared with 0 rather than 1, as a system may report an enabled flag as another non-zero
  // value.
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  // Seconds and microseconds are joined into milliseconds: 0 * 1000 + 100000 / 1000 = 100.
  EXPECT_EQ(tv.tv_sec * 1000 + tv.tv_usec / 1000, 100);

  auto halves = (*tcp)->split();
  ASSERT_TRUE(halves);
  // Nothing sent yet: a read times out, it does not report the end.
  char buf[64];
  auto quiet = halves->reader->read(buf);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().retryable()) << quiet.error().message;

  const std::string line = "$$\n?";
  ASSERT_TRUE(halves->writer->write_all(line));
  std::string got;
  // The echo may arrive in pieces and reads may time out in between. At 100 ms per quiet read, 100
  // rounds give up after about 10 s.
  for (int i = 0; i < 100 && got.size() < line.size(); ++i) {
    auto n = halves->reader->read(buf);
    if (n && *n > 0) got.append(buf, *n);
  }
  EXPECT_EQ(got, line);

  // The far end goes away: the read reports the end of the stream.
  socat.stop();
  // Starts at 1, so the final check for 0 can only pass on a value that a read returned.
  IoResult<std::size_t> end = 1;
  for (int i = 0; i < 100; ++i) {
    end = halves->reader->read(buf);
    // Only retryable errors keep the loop going; a success or a lasting error ends it and is
    // judged below.
    if (end || !end.error().retryable()) break;
  }
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(Tcp, AClosedPortIsRefused) {
  LoopbackSocket closed(false);
  auto tcp = Tcp::connect_timeout(closed.address(), 3s);
  ASSERT_FALSE(tcp);
  // connect_one adds no prefix to this error, so the message is the system's own text for the
  // errno value.
  EXPECT_THAT(tcp.error().message, ::testing::HasSubstr("refused"));
}

TEST(Tcp, AnEndpointThatDoesNotAnswerTimesOut) {
  // A listener whose accept queue is full drops further connection requests.
  LoopbackSocket full(true, 0);
  std::vector<std::unique_ptr<Tcp>> fillers;
  IoResult<std::unique_ptr<Tcp>> last = io_fail(ErrorKind::Other, "not tried");
  // How many connections still fit with a backlog of 0 depends on the system, so up to 8 are
  // tried. Those that succeed are kept open in `fillers`, and the first failure has to be the
  // time-out.
  for (int i = 0; i < 8; ++i) {
    last = Tcp::connect_endpoints({full.endpoint()}, 200ms);
    if (!last) break;
    fillers.push_back(std::move(*last));
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind, ErrorKind::TimedOut);
}

TEST(Tcp, TriesTheEndpointsInOrderUntilOneAnswers) {
  LoopbackSocket closed(false);
  LoopbackSocket open(true);
  auto tcp = Tcp::connect_endpoints({closed.endpoint(), open.endpoint()}, 3s);
  ASSERT_TRUE(tcp) << tcp.error().message;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername((*tcp)->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len);
  // The peer's port shows which endpoint was used: the refused first one must not end the search.
  EXPECT_EQ(ntohs(peer.sin_port), open.port);

  // All fail: the error of the last attempt.
  LoopbackSocket closed2(false);
  auto none = Tcp::connect_endpoints({closed.endpoint(), closed2.endpoint()}, 3s);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message, ::testing::HasSubstr("refused"));
}

TEST(Tcp, AddressTexts) {
  struct Case {
    std::string address;
    std::optional<ErrorKind> error;
    // Checked only when non-zero; "localhost" leaves it 0 because it may resolve to IPv4 or IPv6
    // first.
    int family;
  } cases[] = {
      {"127.0.0.1:8080", std::nullopt, AF_INET},
      {"[::1]:8080", std::nullopt, AF_INET6},
      {"localhost:23", std::nullopt, 0},
      {"localhost", ErrorKind::InvalidInput, 0},  // no port
      {"127.0.0.1:", ErrorKind::InvalidInput, 0},
      {"127.0.0.1:65536", ErrorKind::InvalidInput, 0},
      {"127.0.0.1:80x", ErrorKind::InvalidInput, 0},
      {"[::1]8080", ErrorKind::InvalidInput, 0},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.address);
    if (c.error) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().kind, *c.error) << c.address;
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << r.error().message;
    ASSERT_FALSE(r->empty()) << c.address;
    if (c.family) {
      EXPECT_EQ(r->front().address.ss_family, c.family) << c.address;
    }
  }
  // The parse error must pass through connect_timeout unchanged, before any connection is tried.
  auto no_port = Tcp::connect_timeout("localhost", 1s);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().kind, ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace cnc_controller::transport
