// The socket.io server on a loopback Beast listener, driven by the real npm
// clients (tests/e2e/socketio/*.js).

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/router.hpp"
#include "server/http/serve.hpp"
#include "server/http/socketio/serve.hpp"
#include "server/runtime/watch.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"

namespace http::socketio {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

const std::filesystem::path kScripts = std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/e2e/socketio";

// What the handlers saw, for the checks on the server's side.
struct Record {
  // Where the WebSockets are to be served, when given.
  std::optional<asio::any_io_executor> home;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Socket> sockets;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::size_t count(const std::string& e) {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), e);
  }
};

Handlers test_handlers(std::shared_ptr<Record> record) {
  Handlers h;
  h.authorize = [](const HandshakeRequest& req) -> std::optional<std::any> {
    if (req.target.find("token=good") == std::string::npos) return std::nullopt;
    return std::any(std::string("device"));
  };
  h.connected = [record](Socket socket) {
    record->add("connected");
    auto next_line = std::make_shared<int>(0);
    auto in_order = std::make_shared<int>(0);
    socket.on("echo", [](Args args, std::optional<Ack> ack) {
      if (ack) (*ack)(args);
    });
    socket.on("writeln", [record](Args, std::optional<Ack>) {
      record->add("writeln");
      if (record->home) record->add(rt::on_worker_of(*record->home) ? "at home" : "away");
    });
    socket.on("line", [next_line, in_order](Args args, std::optional<Ack>) {
      if (!args.empty() && args[0].is_number_integer() && args[0].get<int>() == *next_line)
        ++*in_order;
      ++*next_line;
    });
    socket.on("count", [in_order](Args, std::optional<Ack> ack) {
      if (ack) (*ack)({json::Value(*in_order)});
    });
    socket.on("kick", [socket](Args, std::optional<Ack>) mutable { socket.disconnect(); });
    // COUNT events to every socket, each written out once for all of them;
    // short ones and ones longer than a frame, in turn.
    socket.on("spread", [record](Args args, std::optional<Ack>) {
      const int count = !args.empty() && args[0].is_number_integer() ? args[0].get<int>() : 0;
      std::vector<Socket> all;
      {
        std::lock_guard lock(record->mutex);
        all = record->sockets;
      }
      for (int i = 0; i < count; ++i) {
        const std::size_t length = std::array<std::size_t, 3>{0, 4080u + i % 30, 70000}[i % 3];
        const Frame packet = encode_shared("spread", {json::Value(i), json::Value(std::string(length, 'y'))});
        for (auto& s : all) (void)s.emit_shared(packet);
      }
    });
    socket.on_disconnect([record](std::string_view reason) {
      record->add("gone " + std::string(reason));
    });
    {
      // Before the startup event, which tells the client that its socket is
      // among those a spread reaches.
      std::lock_guard lock(record->mutex);
      record->sockets.push_back(socket);
    }
    json::Value payload = json::Value::object();
    payload["hello"] = "world";
    socket.emit("startup", {payload});
  };
  return h;
}

class SocketIo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kScripts.parent_path() / "node_modules"))
      GTEST_SKIP() << "tests/e2e/node_modules is missing: run scripts/ensure-deps";
    runtime_ = rt::testing::make_runtime({.workers = 2});
    ASSERT_TRUE(runtime_);
    Options options;
    // Short pings only where the closing of silent peers is the point: on a
    // busy machine a 400 ms time-out also drops sockets that are alive.
    const std::string_view test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const bool silent = test == "SilentPeersAreClosedAfterTheirTime";
    options.ping_interval = silent ? 600ms : 2s;
    options.ping_timeout = silent ? 400ms : 10s;
    options.connect_timeout = 5s;
    server_ = std::make_shared<Server>(options, test_handlers(record_));
    // The real listener and route table, with the endpoint in its slot.
    auto table = std::make_shared<http::Router>();
    if (test == "WebSocketsAreServedOnTheWorkerOfTheirHome") record_->home = runtime_->task_executor();
    table->socket_io(record_->home ? slot(server_, *record_->home) : slot(server_));
    asio::ip::tcp::acceptor acceptor(runtime_->executor(),
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    loop_ = runtime_->spawn(http::serve(std::move(acceptor), table, nullptr, shutdown_.subscribe()));
  }
  void TearDown() override {
    if (!runtime_) return;
    shutdown_.send_replace(true);
    auto stop = [this]() -> asio::awaitable<void> {
      (void)co_await loop_.join_for(std::chrono::seconds(10));
      server_->close_all();
    };
    runtime_->block_on(stop());
    // A strand must not outlive the context it sits on.
    record_->home.reset();
    server_.reset();
    runtime_.reset();
  }

  // Runs one case of a script; gives its last line of output.
  std::string run(const std::string& script, const std::string& name,
                  const std::string& token = "good") {
    auto cmd = "node " + (kScripts / script).string() + " " + name + " http://127.0.0.1:" +
               std::to_string(port_) + " " + token + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "cannot run node";
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out = buf.data();
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<Server> server_;
  rt::watch::Sender<bool> shutdown_ = rt::watch::channel(false).first;
  rt::JoinHandle<void> loop_;
  unsigned short port_ = 0;
};

TEST_F(SocketIo, BothClientGenerationsOnEveryTransport) {
  for (const char* c : {"v4_upgrade", "v4_websocket", "v4_polling", "v2_upgrade", "v2_websocket",
                        "v2_polling"}) {
    EXPECT_EQ(run("clients.js", c), "ok") << c;
  }
  EXPECT_EQ(record_->count("connected"), 6u);
  EXPECT_EQ(record_->count("writeln"), 6u);
}

// Given a home, every WebSocket moves to the worker that runs it, whichever
// worker accepted it, both those opened as WebSockets and those upgraded from
// long-polling, and carries everything there as before: frames of every
// length, events to every socket, the server's disconnect.
TEST_F(SocketIo, WebSocketsAreServedOnTheWorkerOfTheirHome) {
  for (int round = 0; round < 2; ++round) {
    for (const char* c : {"v4_upgrade", "v4_websocket", "v2_upgrade", "v2_websocket", "v4_kicked"}) {
      EXPECT_EQ(run("clients.js", c), "ok") << c;
    }
  }
  for (const char* c : {"frames", "spread", "upgrade_noop"}) {
    EXPECT_EQ(run("raw.js", c), "ok") << c;
  }
  EXPECT_EQ(record_->count("at home"), 8u);
  EXPECT_EQ(record_->count("away"), 0u);
  EXPECT_EQ(record_->count("gone server namespace disconnect"), 2u);
}

TEST_F(SocketIo, ABadTokenIsRefusedAtTheJoin) {
  for (const char* c : {"v4_refused", "v4_refused_ws", "v2_refused", "v2_refused_ws"}) {
    EXPECT_EQ(run("clients.js", c), "ok") << c;
  }
  EXPECT_EQ(record_->count("connected"), 0u);
}

TEST_F(SocketIo, TheServerDisconnectsASocket) {
  for (const char* c : {"v4_kicked", "v4_kicked_polling", "v2_kicked"}) {
    EXPECT_EQ(run("clients.js", c), "ok") << c;
  }
  EXPECT_EQ(record_->count("gone server namespace disconnect"), 3u);
}

TEST_F(SocketIo, ProtocolErrorsAndLimits) {
  for (const char* c : {"unknown_sid", "big_unjoined_post", "malformed", "upgrade_noop"}) {
    EXPECT_EQ(run("raw.js", c), "ok") << c;
  }
}

TEST_F(SocketIo, FramesOfEveryLengthLeaveWholeAndInOrder) {
  for (const char* c : {"frames", "spread"}) {
    EXPECT_EQ(run("raw.js", c), "ok") << c;
  }
}

TEST_F(SocketIo, SilentPeersAreClosedAfterTheirTime) {
  EXPECT_EQ(run("raw.js", "silent_websocket"), "ok");
  EXPECT_EQ(run("raw.js", "silent_eio3"), "ok");
  EXPECT_EQ(run("raw.js", "deaf_websocket"), "ok");
}

}  // namespace
}  // namespace http::socketio
