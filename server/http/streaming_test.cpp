// Bodies that travel piece by piece, over HTTP/1.1 and HTTP/2: a handler that
// reads its request body as it arrives (and may stop early), and replies
// produced while they are sent, whose length is checked against what was
// announced.

#include <deque>
#include <map>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "server/http/body.hpp"
#include "server/http/body_channel.hpp"
#include "server/http/router.hpp"
#include "server/http/test_server.hpp"
#include "server/runtime/runtime.hpp"

namespace http {
namespace http_streaming_test {

namespace fs = std::filesystem;
using Awaitable = boost::asio::awaitable<Response>;

class Pieces final : public BodySource {
 public:
  explicit Pieces(std::deque<Piece> pieces) : pieces_(std::move(pieces)) {}
  boost::asio::awaitable<Piece> next() override {
    if (pieces_.empty()) co_return std::nullopt;
    Piece p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return p;
  }

 private:
  std::deque<Piece> pieces_;
};

std::uint64_t fnv(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

Response streamed(std::deque<Piece> pieces, std::optional<std::uint64_t> length) {
  Response r;
  r.headers.add("Content-Type", "application/octet-stream");
  r.stream = std::make_shared<Pieces>(std::move(pieces));
  r.length = length;
  return r;
}

std::shared_ptr<Router> table() {
  auto t = std::make_shared<Router>();
  RouteOptions streaming;
  streaming.streamed = true;
  // Reads the whole body and names its length and hash.
  t->route("POST", "/echo", [](Request r) -> Awaitable {
    std::uint64_t n = 0, h = 1469598103934665603ull;
    for (;;) {
      Piece p = co_await r.stream->next();
      if (!p) co_return reply(500, "text/plain", p.error());
      if (!*p) break;
      n += (*p)->size();
      h = fnv(**p, h);
    }
    co_return reply(200, "text/plain", std::to_string(n) + " " + std::to_string(h));
  }, streaming);
  // Stops reading past 100000 bytes.
  t->route("POST", "/limited", [](Request r) -> Awaitable {
    std::uint64_t n = 0;
    for (;;) {
      Piece p = co_await r.stream->next();
      if (!p || !*p) break;
      n += (*p)->size();
      if (n > 100000) co_return reply(413, "text/plain", "too much");
    }
    co_return reply(200, "text/plain", std::to_string(n));
  }, streaming);
  // Answers without reading any of its body.
  t->route("POST", "/refuse", [](Request) -> Awaitable { co_return reply(413, "text/plain", "at once"); }, streaming);
  t->route("GET", "/exact", [](Request) -> Awaitable {
    co_return streamed({std::string(70000, 'a'), std::string("bc"), std::string(3, 'd')}, 70005);
  });
  t->route("GET", "/unsized", [](Request) -> Awaitable {
    co_return streamed({std::string(5, 'x'), std::string(100000, 'y')}, std::nullopt);
  });
  t->route("GET", "/short", [](Request) -> Awaitable { co_return streamed({std::string("12345")}, 10); });
  t->route("GET", "/long", [](Request) -> Awaitable { co_return streamed({std::string("1234567890")}, 5); });
  t->route("GET", "/cut", [](Request) -> Awaitable {
    co_return streamed({std::string("first"), Piece(std::unexpected(std::string("disk gone")))}, std::nullopt);
  });
  // Produced on the blocking pool as it is sent, as downloads are: `size`
  // bytes written in pieces of 1000, announced or not.
  for (bool announced : {true, false}) {
    t->route("GET", announced ? "/pooled" : "/pooled-unsized", [announced](Request r) -> Awaitable {
      std::size_t size = 0;
      if (!r.query.empty()) size = std::stoul(r.query);
      auto channel = body_channel();
      auto produce = [size, tx = std::move(channel.sender)]() mutable {
        Streamed out(std::move(tx));
        std::string piece(1000, '\0');
        for (std::size_t at = 0; at < size; at += piece.size()) {
          for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (at + i) % 23);
          if (!out.write(std::string_view(piece).substr(0, std::min(piece.size(), size - at)))) return;
        }
        (void)out.flush();
      };
      rt::Runtime::current()->submit_blocking(std::move(produce));
      Response res;
      res.stream = channel_body(std::move(channel.receiver));
      if (announced) res.length = size;
      co_return res;
    });
  }
  t->route("GET", "/plain", [](Request) -> Awaitable { co_return reply(200, "text/plain", "still here"); });
  return t;
}

class Streaming : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    runtime_ = rt::testing::make_runtime({.workers = 2});
    ASSERT_TRUE(runtime_);
    server_.emplace(*runtime_, table());
    dir_ = fs::path(::testing::TempDir()) / ("streaming-" + std::to_string(::getpid()) + (GetParam() ? "-h2" : "-h1"));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  testing::CurlResult get(std::string_view path, const std::string& extra = "") {
    return testing::curl(std::string(testing::version_flag(GetParam())) + " " + extra + " " + server_->url(path));
  }
  fs::path file(const std::string& name, std::size_t size) {
    auto p = dir_ / name;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    contents_[name] = bytes;
    return p;
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<testing::Served> server_;
  fs::path dir_;
  std::map<std::string, std::string> contents_;
};

TEST_P(Streaming, RepliesProducedWhileSentArriveWhole) {
  auto exact = get("/exact", "-D -");
  for (auto& c : exact.out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(exact.exit_code, 0);
  EXPECT_NE(exact.out.find("ontent-length: 70005"), std::string::npos) << exact.out.substr(0, 300);
  EXPECT_TRUE(exact.out.ends_with(std::string(70000, 'a') + "bcddd"));
  auto unsized = get("/unsized");
  EXPECT_EQ(unsized.exit_code, 0);
  EXPECT_EQ(unsized.out, std::string(5, 'x') + std::string(100000, 'y'));
}

// HEAD gives the reply's length and no body, whether the body would have been
// produced while sent or held whole. Over HTTP/2 the HEADERS frame ends the
// stream: a DATA frame after it is a protocol error to the client, which
// curl reports only when the frame reaches it before it has finished.
TEST_P(Streaming, HeadGivesTheLengthAndNoBody) {
  for (const auto& [path, length] : {std::pair{"/exact", "70005"}, std::pair{"/plain", "10"}}) {
    for (int i = 0; i < 20; ++i) {
      auto head = get(path, "-I");
      for (auto& c : head.out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(head.exit_code, 0) << path << " " << i;
      EXPECT_NE(head.out.find(std::string("content-length: ") + length), std::string::npos) << head.out;
    }
    if (!GetParam()) continue;
    auto frames = testing::run("nghttp -v -H ':method: HEAD' " + server_->url(path));
    EXPECT_EQ(frames.exit_code, 0) << frames.out;
    static const std::regex kEnds(R"(recv HEADERS frame <[^>]*>\s*; END_STREAM \| END_HEADERS)");
    EXPECT_TRUE(std::regex_search(frames.out, kEnds)) << frames.out;
    EXPECT_EQ(frames.out.find("recv DATA frame"), std::string::npos) << frames.out;
    EXPECT_EQ(frames.out.find("RST_STREAM"), std::string::npos) << frames.out;
  }
}

// Replies fed from another thread, small and far larger than the flow
// control windows of HTTP/2, several at once on one connection.
TEST_P(Streaming, RepliesFedFromTheBlockingPoolArriveWhole) {
  auto expected = [](std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
  };
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{5'000'001}}) {
    for (const char* path : {"/pooled", "/pooled-unsized"}) {
      auto one = get(std::string(path) + "?" + std::to_string(size));
      EXPECT_EQ(one.exit_code, 0) << path << " " << size;
      EXPECT_EQ(one.out.size(), size) << path;
      EXPECT_TRUE(one.out == expected(size)) << path << " " << size;
    }
  }
  // Three at once. Over HTTP/2 they share one connection and nghttp fetches
  // them, as curl 7.88 does not multiplex by prior knowledge: each stream's
  // DATA frames must add up to the whole body.
  const std::string url = server_->url("/pooled?3000000");
  if (GetParam()) {
    // Told apart by their queries: nghttp fetches a URI once.
    auto three = testing::run("nghttp -v -n " + url + "\\&1 " + url + "\\&2 " + url + "\\&3");
    EXPECT_EQ(three.exit_code, 0);
    std::map<std::string, std::uint64_t> received;
    static const std::regex kData(R"(recv DATA frame <length=(\d+), flags=0x[0-9a-f]+, stream_id=(\d+)>)");
    for (auto it = std::sregex_iterator(three.out.begin(), three.out.end(), kData); it != std::sregex_iterator(); ++it)
      received[(*it)[2].str()] += std::stoull((*it)[1].str());
    EXPECT_EQ(received.size(), 3u);
    for (const auto& [stream, bytes] : received) EXPECT_EQ(bytes, 3'000'000u) << "stream " << stream;
  } else {
    std::string args = "--parallel";
    for (int i = 0; i < 3; ++i) args += " -o " + (dir_ / ("at-once-" + std::to_string(i))).string() + " " + url;
    auto three = testing::curl(std::string(testing::version_flag(false)) + " " + args);
    EXPECT_EQ(three.exit_code, 0);
    for (int i = 0; i < 3; ++i) {
      std::ifstream in(dir_ / ("at-once-" + std::to_string(i)), std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == expected(3'000'000)) << i << ": " << got.size() << " bytes";
    }
  }
}

// A body that turns out shorter or longer than its Content-Length, or fails
// part-way, never looks complete to the client, and the server goes on.
TEST_P(Streaming, ABodyThatBreaksItsLengthIsCutOff) {
  struct Case {
    const char* path;
    std::size_t at_most;
  };
  for (const Case& c : {Case{"/short", 5}, Case{"/long", 0}, Case{"/cut", 5}}) {
    // Two requests on one connection: the first is cut off, the second must
    // not read its leftovers as its own reply.
    auto r = get(c.path, "-o /dev/stdout " + server_->url("/plain"));
    EXPECT_NE(r.exit_code, 0) << c.path;
    EXPECT_EQ(r.out.find("67890"), std::string::npos) << c.path;
    EXPECT_LE(r.out.size(), c.at_most + std::string("still here").size()) << c.path;
    auto next = get("/plain");
    EXPECT_EQ(next.exit_code, 0) << c.path;
    EXPECT_EQ(next.out, "still here") << c.path;
  }
}

TEST_P(Streaming, AHandlerReadsItsBodyAsItArrives) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{3'000'001}}) {
    auto name = "body-" + std::to_string(size);
    auto path = file(name, size);
    const std::string expected = std::to_string(size) + " " + std::to_string(fnv(contents_[name]));
    auto sized = get("/echo", "--data-binary @" + path.string());
    EXPECT_EQ(sized.out, expected) << size;
    // From standard input curl sends no length: chunked over HTTP/1.1.
    auto unsized = get("/echo", "-X POST -T - < " + path.string());
    EXPECT_EQ(unsized.out, expected) << size;
  }
}

TEST_P(Streaming, AHandlerThatStopsReadingStillAnswers) {
  auto small = file("small", 5000);
  auto big = file("big", 2'000'000);
  auto ok = get("/limited", "--data-binary @" + small.string());
  EXPECT_EQ(ok.out, "5000");
  for (std::string body : {"--data-binary @" + big.string(), "-X POST -T - < " + big.string()}) {
    auto refused = get("/limited", "-w ' %{http_code}' " + body);
    EXPECT_EQ(refused.out, "too much 413") << body;
    auto next = get("/plain");
    EXPECT_EQ(next.out, "still here");
  }
  // Over HTTP/2, far more than the server discards, answered after part of
  // the body or before any of it: the client has the whole answer, and the
  // next request is served. (Over HTTP/1.1 the connection is closed after a
  // short drain, and a reset of it can take the answer from a client that is
  // still sending.)
  if (!GetParam()) return;
  auto huge = file("huge", 40'000'000);
  for (const auto& [path, answer] : {std::pair{"/limited", "too much 413"}, std::pair{"/refuse", "at once 413"}}) {
    EXPECT_EQ(get(path, "-w ' %{http_code}' --data-binary @" + huge.string()).out, answer) << path;
    EXPECT_EQ(get("/plain").out, "still here");
  }
  // A refused stream is reset without an error, and only after
  // the frame that ends its reply; the connection's window comes back, so
  // that the same connection serves the next stream in full (nghttp posts
  // the file to each path; /echo reads all of it).
  auto frames = testing::run("nghttp -v -d " + huge.string() + " " + server_->url("/limited") + " " +
                             server_->url("/refuse") + " " + server_->url("/echo"));
  EXPECT_EQ(frames.exit_code, 0);
  EXPECT_NE(frames.out.find("40000000 " + std::to_string(fnv(contents_["huge"]))), std::string::npos);
  static const std::regex kRefused(R"(recv \(stream_id=(\d+)\) :status: 413)");
  static const std::regex kFrame(R"(recv (\w+) frame <length=\d+, flags=0x([0-9a-f]+), stream_id=(\d+)>\s*(; END_STREAM|\(error_code=(\w+))?)");
  std::vector<std::string> refused;
  for (auto it = std::sregex_iterator(frames.out.begin(), frames.out.end(), kRefused); it != std::sregex_iterator(); ++it)
    refused.push_back((*it)[1].str());
  EXPECT_EQ(refused.size(), 2u) << frames.out.substr(0, 4000);
  for (const auto& stream : refused) {
    // Its frames in order: the type, "+end" when it ends the reply.
    std::vector<std::string> seen;
    for (auto it = std::sregex_iterator(frames.out.begin(), frames.out.end(), kFrame); it != std::sregex_iterator(); ++it) {
      if ((*it)[3].str() != stream) continue;
      std::string type = (*it)[1].str();
      if (type == "WINDOW_UPDATE") continue;  // the window it is given back while it is discarded
      if ((*it)[4].str() == "; END_STREAM") type += "+end";
      if (type == "RST_STREAM") type += ":" + (*it)[5].str();
      seen.push_back(type);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"HEADERS", "DATA+end", "RST_STREAM:NO_ERROR"})) << "stream " << stream;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, Streaming, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Http2" : "Http1"; });

}  // namespace http_streaming_test
}  // namespace http
