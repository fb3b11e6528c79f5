#include "server/local/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"

namespace {

using namespace std::chrono_literals;

// A self-signed certificate for `name`, valid between the two day offsets
// from now, with an EC P-256 or RSA key, as a TLS server configuration.
std::shared_ptr<SSL_CTX> server_tls(const char* name, long from_days, long to_days, bool rsa = false) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), to_days * 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A server of the test on a free port of `address`, one connection at a time:
// it speaks TLS, plain HTTP (and answers a TLS hello with 400, as an HTTP
// server does), or takes connections and never reads. It keeps every request
// head it read and counts the connections.
class FakeServer {
 public:
  enum class Speaks { tls, plain, nothing };

  FakeServer(Speaks speaks, std::string answer, std::shared_ptr<SSL_CTX> tls = nullptr,
             const char* address = "127.0.0.1")
      : speaks_(speaks), answer_(std::move(answer)), tls_(std::move(tls)) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage at{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&at);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&at);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len), 0);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      timeval limit{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (speaks_ == Speaks::nothing) {
        held_.push_back(c);
        continue;
      }
      if (speaks_ == Speaks::tls) serve_tls(c);
      else serve_plain(c);
      ::close(c);
    }
  }

  // Reads until the end of the request head (an empty body follows it).
  template <class Read>
  std::optional<std::string> read_head(Read read) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      int n = read(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
      if (got[0] == '\x16') return got;  // a TLS hello
    }
    return got;
  }

  void keep(std::string head) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(head));
  }

  void serve_plain(int c) {
    auto head = read_head([c](char* b, int n) { return static_cast<int>(::read(c, b, static_cast<std::size_t>(n))); });
    if (!head) return;
    std::string out = answer_;
    if ((*head)[0] == '\x16') out = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    else keep(*head);
    (void)::write(c, out.data(), out.size());
    // Whatever the client still sends (the rest of a hello) is drained, so
    // that closing does not reset the connection under the answer.
    ::shutdown(c, SHUT_WR);
    char sink[4096];
    while (::read(c, sink, sizeof sink) > 0) {
    }
  }

  void serve_tls(int c) {
    SSL* ssl = SSL_new(tls_.get());
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      auto head = read_head([ssl](char* b, int n) { return SSL_read(ssl, b, n); });
      if (head) {
        keep(*head);
        SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
  }

  Speaks speaks_;
  std::string answer_;
  std::shared_ptr<SSL_CTX> tls_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::vector<int> held_;  // the accept thread's only
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

struct Outcome {
  std::optional<support::Result<local::Reply>> result;  // none: no outcome within the test's own limit
  std::chrono::steady_clock::duration took{};
};

Outcome ask(rt::Runtime& runtime, std::uint16_t port, const char* method, const char* path) {
  const auto start = std::chrono::steady_clock::now();
  auto handle = runtime.spawn(local::request(port, method, path));
  auto wait = [&]() -> boost::asio::awaitable<std::optional<rt::TaskResult<support::Result<local::Reply>>>> {
    co_return co_await handle.join_for(rt::testing::hang_limit);
  };
  auto joined = runtime.block_on(wait());
  Outcome o;
  o.took = std::chrono::steady_clock::now() - start;
  if (joined && joined->has_value()) o.result = std::move(**joined);
  return o;
}

constexpr const char* kHello = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\ncontent-type: text/plain\r\n\r\nhello";

class LoopbackClient : public ::testing::Test {
 protected:
  std::unique_ptr<rt::Runtime> runtime = rt::testing::make_runtime({.workers = 2});
};

// Certificates no store would accept are taken, over TLS with either key kind;
// a plain server is reached through the second connection.
TEST_F(LoopbackClient, AnswersFromEveryKindOfServer) {
  struct Case {
    const char* what;
    FakeServer::Speaks speaks;
    std::shared_ptr<SSL_CTX> tls;
    int connections;
  };
  const Case cases[] = {
      {"self-signed for another host", FakeServer::Speaks::tls, server_tls("elsewhere.example", -1, 30), 1},
      {"expired", FakeServer::Speaks::tls, server_tls("localhost", -20, -10), 1},
      {"not valid yet", FakeServer::Speaks::tls, server_tls("localhost", 10, 20), 1},
      {"RSA key", FakeServer::Speaks::tls, server_tls("localhost", -1, 30, true), 1},
      {"plain HTTP", FakeServer::Speaks::plain, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(c.speaks, kHello, c.tls);
    auto o = ask(*runtime, server.port(), "GET", "/api/health");
    ASSERT_TRUE(o.result.has_value());
    ASSERT_TRUE(o.result->has_value()) << o.result->error().chain();
    EXPECT_EQ((*o.result)->status, 200u);
    EXPECT_EQ((*o.result)->body, "hello");
    EXPECT_EQ(server.connections(), c.connections);
    // The request carries the host header and nothing else of its own: no
    // token, no body.
    auto heads = server.requests();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0], "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
}

TEST_F(LoopbackClient, EveryStatusIsAnAnswerWithItsBody) {
  struct Case {
    const char* method;
    const char* answer;
    unsigned status;
    const char* body;
    const char* head;
  };
  const Case cases[] = {
      {"POST", "HTTP/1.1 404 Not Found\r\ncontent-length: 21\r\n\r\n{\"error\":\"not found\"}", 404,
       "{\"error\":\"not found\"}", "POST /api/pair/window/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"GET", "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 4\r\n\r\noops", 500, "oops",
       "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"GET", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 200, "",
       "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      // A body delimited by the end of the connection is read whole.
      {"GET", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nuntil the end", 200, "until the end",
       "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  for (bool tls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS " : "plain ") + c.answer);
      FakeServer server(tls ? FakeServer::Speaks::tls : FakeServer::Speaks::plain, c.answer,
                        tls ? server_tls("localhost", -1, 30) : nullptr);
      const char* path = std::string_view(c.method) == "POST" ? "/api/pair/window/open" : "/api/health";
      auto o = ask(*runtime, server.port(), c.method, path);
      ASSERT_TRUE(o.result.has_value());
      ASSERT_TRUE(o.result->has_value()) << o.result->error().chain();
      EXPECT_EQ((*o.result)->status, c.status);
      EXPECT_EQ((*o.result)->body, c.body);
      auto heads = server.requests();
      ASSERT_EQ(heads.size(), 1u);
      EXPECT_EQ(heads[0], c.head);
    }
  }
}

TEST_F(LoopbackClient, ASilentServerIsGivenUpAfterTheLimit) {
  FakeServer server(FakeServer::Speaks::nothing, "");
  auto o = ask(*runtime, server.port(), "GET", "/api/health");
  ASSERT_TRUE(o.result.has_value()) << "the request never ended";
  ASSERT_FALSE(o.result->has_value());
  EXPECT_EQ(o.result->error().message(), "the server did not answer");
  EXPECT_GE(o.took, local::kAnswerLimit - 10ms);  // the whole limit, not sooner
  EXPECT_EQ(server.connections(), 1);
}

// Failures that come before the limit: refused connections (also a server on
// another address), a TLS-only server reached in clear, a target that cannot
// be sent.
TEST_F(LoopbackClient, FailuresComeAtOnceWithTheirOwnError) {
  // A bound socket that does not listen keeps the port refused.
  int reserved = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(reserved, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::getsockname(reserved, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::uint16_t refused = ntohs(at.sin_port);

  FakeServer v6_only(FakeServer::Speaks::plain, kHello, nullptr, "::1");
  // Listens on 127.0.0.2 only, the same port may be free on 127.0.0.1.
  FakeServer elsewhere(FakeServer::Speaks::plain, kHello, nullptr, "127.0.0.2");
  // A TLS server whose only suite the client does not offer: the handshake
  // fails, and the request then sent in clear is no TLS to it.
  auto narrow = server_tls("localhost", -1, 30);
  SSL_CTX_set_min_proto_version(narrow.get(), TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_set_ciphersuites(narrow.get(), "TLS_AES_128_CCM_SHA256"), 1);
  FakeServer tls_only(FakeServer::Speaks::tls, kHello, narrow);
  FakeServer plain(FakeServer::Speaks::plain, kHello);
  struct Case {
    const char* what;
    std::uint16_t port;
    const char* path;
    const char* error;  // a part of the error's text
  };
  const Case cases[] = {
      {"nothing listening", refused, "/api/health", "refused"},
      {"only on ::1", v6_only.port(), "/api/health", "refused"},
      {"only on 127.0.0.2", elsewhere.port(), "/api/health", "refused"},
      {"a TLS-only server in clear", tls_only.port(), "/api/health", ""},
      {"a target with a space", plain.port(), "/api/health x", "invalid request target"},
      {"a target without its slash", plain.port(), "api/health", "invalid request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = ask(*runtime, c.port, "GET", c.path);
    ASSERT_TRUE(o.result.has_value());
    ASSERT_FALSE(o.result->has_value());
    const std::string text = o.result->error().chain();
    EXPECT_NE(text, "the server did not answer");
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_LT(o.took, local::kAnswerLimit);
  }
  EXPECT_EQ(v6_only.connections(), 0);
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_EQ(tls_only.connections(), 2);  // the handshake, then the plain try
  EXPECT_TRUE(tls_only.requests().empty());
  ::close(reserved);
}

}  // namespace
