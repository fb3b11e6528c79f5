// Which workers serve the listener's connections: each connection is served
// on one worker from its first request to its last, and the connections are
// shared among all the workers, not served by the listener's alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/router.hpp"
#include "server/http/serve.hpp"
#include "server/http/test_server.hpp"

namespace http {
namespace http_serve_test {

using namespace std::chrono_literals;
using Awaitable = boost::asio::awaitable<Response>;

// Generous: a busy machine may take long to answer.
constexpr auto kPatience = 30s;

// Names the threads that served requests: the first thread seen is "0", the
// next "1", and so on.
class Threads {
 public:
  std::string name_this_one() {
    std::lock_guard lock(mutex_);
    auto [it, added] = names_.emplace(std::this_thread::get_id(), names_.size());
    return std::to_string(it->second);
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::size_t> names_;
};

std::shared_ptr<Router> table(std::shared_ptr<Threads> threads) {
  auto t = std::make_shared<Router>();
  t->route("GET", "/where", [threads](Request) -> Awaitable {
    co_return reply(200, "text/plain", threads->name_this_one());
  });
  return t;
}

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one reply of a kept-alive connection (the server gives a length) and
// gives its body; empty when none came whole in time.
std::string read_reply(int fd) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto at = got.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) {
        std::size_t length = std::stoul(got.substr(at + 16));
        if (got.size() >= head_end + 4 + length) return got.substr(head_end + 4, length);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Connections open at once, each asking a few times which thread serves it:
// every request of a connection is served by one thread, and the connections
// are served by as many threads as there are workers.
TEST(Serve, EachConnectionStaysOnOneWorkerAndTheConnectionsShareThemAll) {
  for (unsigned workers : {2u, 3u}) {
    SCOPED_TRACE(workers);
    auto runtime = rt::testing::make_runtime({.workers = workers});
    ASSERT_TRUE(runtime);
    auto threads = std::make_shared<Threads>();
    std::optional<testing::Served> server;
    server.emplace(*runtime, table(threads));
    std::vector<int> fds;
    for (unsigned i = 0; i < 4 * workers; ++i) {
      int fd = connect_to(server->port());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    std::set<std::string> all;
    // The thread that served each connection's first request.
    std::vector<std::string> first(fds.size());
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        ASSERT_TRUE(send_all(fds[i], "GET /where HTTP/1.1\r\nHost: x\r\n\r\n"));
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        std::string where = read_reply(fds[i]);
        ASSERT_FALSE(where.empty()) << "connection " << i << ", round " << round;
        all.insert(where);
        if (round == 0)
          first[i] = where;
        else
          EXPECT_EQ(where, first[i]) << "connection " << i << ", round " << round;
      }
    }
    for (int fd : fds) ::close(fd);
    server.reset();
    EXPECT_EQ(all.size(), workers);
  }
}

// The connections allowed leave the process what it holds for itself and a
// margin besides: a server whose own descriptors were not counted ran out of
// them under a flood of idle connections, with every save failing meanwhile.
TEST(Serve, TheConnectionBoundLeavesTheProcessItsOwnDescriptors) {
  struct Case {
    std::size_t limit, held;
  };
  for (auto c : {Case{256, 0}, Case{256, 34}, Case{256, 58}, Case{1024, 40}, Case{10240, 200}, Case{65536, 100}}) {
    SCOPED_TRACE(::testing::Message() << c.limit << " descriptors, " << c.held << " held");
    auto allowed = connection_limit_for(c.limit, c.held);
    EXPECT_LE(allowed + c.held + 32, c.limit);
    EXPECT_GE(allowed, c.limit / 2);  // still most of them for the clients
  }
  // A limit too small for a margin still takes a few connections.
  EXPECT_EQ(connection_limit_for(40, 30), 16u);
  // More held descriptors, fewer connections.
  EXPECT_LT(connection_limit_for(256, 60), connection_limit_for(256, 20));
}

}  // namespace http_serve_test
}  // namespace http
