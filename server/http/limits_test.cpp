// What a client without manners cannot do to the listener: send request heads
// larger than the limit (HTTP/1.1 heads, HTTP/2 header lists inflated through
// the header table), stop in the middle of a body, or keep more HTTP/2
// requests unfinished than a connection may hold. Each is answered or ended
// while the connection, or the server, goes on serving others.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/http/body.hpp"
#include "server/http/router.hpp"
#include "server/http/test_server.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using Awaitable = boost::asio::awaitable<Response>;
using Clock = std::chrono::steady_clock;

// Generous: a busy machine may take long to do what these tests wait for.
constexpr auto kPatience = 30s;

std::shared_ptr<Router> table() {
  auto t = std::make_shared<Router>();
  t->route("GET", "/plain", [](Request) -> Awaitable { co_return reply(200, "text/plain", "still here"); });
  t->route("GET", "/tagged", [](Request) -> Awaitable {
    Response r = reply(201, "application/json", "{}");
    r.headers.add("X-Tag", "a");
    co_return r;
  });
  t->route("GET", "/nothing", [](Request) -> Awaitable { co_return empty_reply(204); });
  t->route("POST", "/whole", [](Request r) -> Awaitable {
    co_return reply(200, "text/plain", std::to_string(r.body.size()));
  });
  RouteOptions streaming;
  streaming.streamed = true;
  t->route("POST", "/streamed", [](Request r) -> Awaitable {
    std::size_t n = 0;
    for (;;) {
      Piece p = co_await r.stream->next();
      if (!p) co_return reply(400, "text/plain", p.error());
      if (!*p) break;
      n += (*p)->size();
    }
    co_return reply(200, "text/plain", std::to_string(n));
  }, streaming);
  return t;
}

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what it can; a server that closed early makes the rest fail.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server ended the connection
};

// Reads until the server closes, or `limit` passes.
Received read_until_closed(int fd, std::chrono::milliseconds limit) {
  Received r;
  auto end = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// An HTTP/2 client by prior knowledge over a plain socket, driven by hand:
// requests may send part of their body and stop.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the reset code, 0 for a clean end
    std::string pending;      // body bytes not yet sent
    bool end = false;         // end the stream once `pending` is out
  };

  explicit H2Client(unsigned short port) : fd_(connect_to(port)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &H2Client::on_send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    // Heads far above any server's limit must still go out (the bound is
    // on the fields before compression).
    nghttp2_option_set_max_send_header_block_length(options, 1 << 26);
    nghttp2_session_client_new2(&session_, cbs, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Opens a request; `body` is sent at once, and the stream ends after it
  // only when `end` is set. Without a body and with `end`, the head ends it.
  std::int32_t request(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> extra = {}, std::string body = {},
                       bool end = true, bool has_body = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", std::move(method)}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::move(path)}};
    for (auto& f : extra) fields.push_back(std::move(f));
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : fields)
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                    v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    const bool with_body = has_body || !body.empty() || !end;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), with_body ? &provider : nullptr,
                                             nullptr);
    if (id > 0) {
      streams_[id].pending = std::move(body);
      streams_[id].end = end;
    }
    return id;
  }

  void send_more(std::int32_t id, std::string bytes, bool end) {
    auto& st = streams_[id];
    st.pending += bytes;
    st.end = end;
    nghttp2_session_resume_data(session_, id);
  }

  // Exchanges frames until `done` holds; false when `limit` passed first or
  // the connection ended.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
    auto end = Clock::now() + limit;
    for (;;) {
      if (nghttp2_session_send(session_) != 0) return false;
      if (done()) return true;
      if (Clock::now() >= end || gone_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        gone_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) gone_ = true;
    }
  }

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  bool closed(std::int32_t id) { return streams_[id].closed; }

 private:
  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
    auto& c = of(user);
    ssize_t n = ::send(c.fd_, data, length, MSG_NOSIGNAL);
    if (n < 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return n;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status")
      of(user).streams_[frame->hd.stream_id].status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    auto& st = of(user).streams_[id];
    st.closed = true;
    st.error = error;
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& st = of(user).streams_[id];
    if (st.pending.empty() && !st.end) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, st.pending.size());
    std::memcpy(buf, st.pending.data(), n);
    st.pending.erase(0, n);
    if (st.pending.empty() && st.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  bool gone_ = false;
};

class Limits : public ::testing::Test {
 protected:
  void start(ServeLimits limits) {
    runtime_ = rt::testing::make_runtime({.workers = 2});
    ASSERT_TRUE(runtime_);
    server_.emplace(*runtime_, table(), limits);
  }
  void TearDown() override { server_.reset(); }

  unsigned short port() const { return server_->port(); }

  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<testing::Served> server_;
};

TEST_F(Limits, AnHttp1HeadOverTheLimitIsAnswered431BeforeTheClose) {
  start({});
  struct Case {
    std::size_t filler;
    const char* status;
  };
  for (Case c : {Case{15'000, "HTTP/1.1 200"}, Case{17'000, "HTTP/1.1 431"}, Case{300'000, "HTTP/1.1 431"}}) {
    SCOPED_TRACE(c.filler);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    std::thread sender([fd, n = c.filler] {
      send_all(fd, "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Filler: " + std::string(n, 'a') +
                       "\r\n\r\n");
    });
    auto got = read_until_closed(fd, kPatience);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes.substr(0, 12), c.status) << got.bytes.substr(0, 200);
  }
}

// The replies of one kept-alive connection, byte for byte: the status line,
// the fields in order, the connection's end only when the client asked for
// it, the length last, and HEAD without its body. The usual replies have
// their head written by the connection itself, the rest (here the 204) by
// Beast: both must frame alike.
TEST_F(Limits, Http1RepliesOnOneConnectionAreFramedExactly) {
  start({});
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  send_all(fd,
           "GET /tagged HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
           "HEAD /plain HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = read_until_closed(fd, kPatience);
  ::close(fd);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes,
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Tag: a\r\nContent-Length: 2\r\n\r\n{}"
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 10\r\n\r\n"
            "still here");
}

// A connection's deadline moves with what it does: the short one for its
// first head no longer holds once the head came, and between requests it is
// the idle limit, counted from its last reply.
TEST_F(Limits, AKeptAliveConnectionOutlivesTheFirstHeadLimitAndClosesOnceIdle) {
  start({.first_head = 200ms, .idle = 4s});
  int fd = connect_to(port());
  ASSERT_GE(fd, 0);
  auto reply_of = [fd] {
    std::string got;
    char buf[4096];
    const auto end = Clock::now() + kPatience;
    while (got.find("still here") == std::string::npos && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    send_all(fd, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(reply_of().find("still here"), std::string::npos);
    // Well past the first head's limit, well within the idle one.
    std::this_thread::sleep_for(1s);
  }
  // The server replies after this request is sent, so the idle limit cannot
  // run out before four seconds from now; taking the time after the reply has
  // been read would put it later than the server's own start of the limit.
  const auto asked = Clock::now();
  send_all(fd, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(reply_of().find("still here"), std::string::npos);
  auto rest = read_until_closed(fd, kPatience);
  ::close(fd);
  EXPECT_TRUE(rest.closed);
  EXPECT_TRUE(rest.bytes.empty());
  EXPECT_GE(Clock::now() - asked, 4s);
}

TEST_F(Limits, AnHttp2HeaderListOverTheLimitIsAnswered431AndTheConnectionGoesOn) {
  start({});
  H2Client client(port());
  ASSERT_TRUE(client.connected());
  // One field of 3,000 bytes enters the header table once; every copy after
  // it costs the client a byte and the server 3,000 bytes, were it kept.
  const std::string big(3000, 'b');
  struct Case {
    std::size_t copies;
    int status;
  };
  for (Case c : {Case{4, 200}, Case{6, 431}, Case{5'000, 431}}) {
    SCOPED_TRACE(c.copies);
    std::vector<std::pair<std::string, std::string>> extra(c.copies, {"x-filler", big});
    auto id = client.request("GET", "/plain", extra);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
    EXPECT_EQ(client.stream(id).status, c.status);
    EXPECT_EQ(client.stream(id).error, NGHTTP2_NO_ERROR);
  }
  auto after = client.request("GET", "/plain");
  ASSERT_TRUE(client.run_until([&] { return client.closed(after); }));
  EXPECT_EQ(client.stream(after).status, 200);
  EXPECT_EQ(client.stream(after).body, "still here");
}

// A body that stops arriving ends its request after the body's idle limit,
// on either kind of route; one that keeps coming, however slowly, does not.
TEST_F(Limits, AStalledHttp1BodyEndsTheConnection) {
  start({.first_head = 60s, .idle = 60s, .body_idle = 300ms});
  for (const char* path : {"/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    send_all(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                     std::string(50, 'x'));
    auto got = read_until_closed(fd, kPatience);
    ::close(fd);
    EXPECT_TRUE(got.closed);
  }
}

TEST_F(Limits, ASlowHttp1BodyThatKeepsComingIsServed) {
  start({.first_head = 60s, .idle = 60s, .body_idle = 1500ms});
  for (const char* path : {"/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    // Twice the idle limit in all, a byte every 100 ms.
    send_all(fd, std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 30\r\n\r\n");
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(100ms);
      send_all(fd, "y");
    }
    auto got = read_until_closed(fd, kPatience);
    ::close(fd);
    EXPECT_EQ(got.bytes.substr(0, 12), "HTTP/1.1 200") << got.bytes;
    EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n30")) << got.bytes;
  }
}

TEST_F(Limits, AStalledHttp2BodyResetsItsStreamAndTheConnectionGoesOn) {
  start({.first_head = 60s, .idle = 60s, .body_idle = 300ms});
  H2Client client(port());
  ASSERT_TRUE(client.connected());
  for (const char* path : {"/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    auto id = client.request("POST", path, {{"content-length", "100"}}, std::string(50, 'x'), false);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
    EXPECT_EQ(client.stream(id).error, NGHTTP2_CANCEL);
  }
  // A request that did not stall is served on the same connection.
  auto after = client.request("GET", "/plain");
  ASSERT_TRUE(client.run_until([&] { return client.closed(after); }));
  EXPECT_EQ(client.stream(after).status, 200);
}

TEST_F(Limits, ASlowHttp2BodyThatKeepsComingIsServed) {
  start({.first_head = 60s, .idle = 60s, .body_idle = 1500ms});
  H2Client client(port());
  ASSERT_TRUE(client.connected());
  std::vector<std::int32_t> ids;
  for (const char* path : {"/whole", "/streamed"})
    ids.push_back(client.request("POST", path, {{"content-length", "30"}}, "", false, true));
  for (int i = 0; i < 30; ++i) {
    auto until = Clock::now() + 100ms;
    (void)client.run_until([&] { return Clock::now() >= until; });
    for (auto id : ids) client.send_more(id, "y", i == 29);
  }
  for (auto id : ids) {
    ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "30");
  }
}

TEST_F(Limits, AnHttp2ConnectionHoldsOnlySoManyUnfinishedRequests) {
  start({.first_head = 60s, .idle = 60s, .body_idle = 60s, .unfinished_streams = 4});
  H2Client client(port());
  ASSERT_TRUE(client.connected());
  std::vector<std::int32_t> held;
  for (int i = 0; i < 6; ++i)
    held.push_back(client.request("POST", "/whole", {{"content-length", "10"}}, "12345", false));
  // The two past the bound are refused, so the client may send them again.
  ASSERT_TRUE(client.run_until([&] { return client.closed(held[4]) && client.closed(held[5]); }));
  EXPECT_EQ(client.stream(held[4]).error, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(client.stream(held[5]).error, NGHTTP2_REFUSED_STREAM);
  // A request without a body still passes while four are unfinished.
  auto plain = client.request("GET", "/plain");
  ASSERT_TRUE(client.run_until([&] { return client.closed(plain); }));
  EXPECT_EQ(client.stream(plain).status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(client.closed(held[i]));
  // The four end their bodies and are served.
  for (int i = 0; i < 4; ++i) client.send_more(held[i], "67890", true);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.run_until([&] { return client.closed(held[i]); }));
    EXPECT_EQ(client.stream(held[i]).status, 200);
    EXPECT_EQ(client.stream(held[i]).body, "10");
  }
  // Room again for a request with a body.
  auto again = client.request("POST", "/whole", {{"content-length", "3"}}, "abc", true);
  ASSERT_TRUE(client.run_until([&] { return client.closed(again); }));
  EXPECT_EQ(client.stream(again).status, 200);
}

}  // namespace
}  // namespace http
