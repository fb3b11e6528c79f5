// The machine endpoint on the real listener, driven by both npm clients, with
// a recording stand-in on the machine service's side of its inputs.

#include "server/native/socket.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/serve.hpp"
#include "server/pairing/auth.hpp"
#include "server/pairing/service.hpp"
#include "server/run_native.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/watch.hpp"

namespace native::socket {
namespace {

namespace asio = boost::asio;
namespace input = service::input;

const std::filesystem::path kScripts =
    std::filesystem::path(VANTREL_SOURCE_DIR) / "tests/e2e/socketio";

struct Seen {
  std::mutex mutex;
  std::vector<std::string> lines;  // one line per input
  void add(std::string s) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(s));
  }
};

// Answers as the hub would where this test needs an answer.
asio::awaitable<void> stand_in(rt::mpsc::Receiver<service::Input> rx, std::shared_ptr<Seen> seen) {
  // Keeps each app's socket under its id until the loop ends; `Disconnected` does not erase the
  // entry.
  std::map<std::string, std::shared_ptr<service::Sockets>> sockets;
  while (auto in = co_await rx.recv()) {
    // Inputs with no branch below, such as `List` or `Close`, are taken from the channel and leave
    // no line.
    std::visit(
        [&](auto& i) {
          using T = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<T, input::Connected>) {
            // Records the length of the socket id, not the id itself, so the expected line can be
            // a fixed text ending in 16.
            seen->add("connected " + i.client.device_id + " " + i.client.device_name + " " +
                      std::to_string(i.client.socket_id.size()));
            sockets[i.client.socket_id] = i.socket;
            json::Value startup = json::Value::object();
            startup["protocol"] = {{"minClient", 7}, {"version", 7}};
            i.socket->emit("startup", {startup});
          } else if constexpr (std::is_same_v<T, input::Disconnected>) {
            seen->add("gone");
          } else if constexpr (std::is_same_v<T, input::Command>) {
            seen->add("command " + i.port + " " + i.name + " " + json::Value(i.arguments).dump());
            // Echoes the arguments, so the client's answer has crossed the endpoint in both
            // directions.
            i.ack(i.arguments);
          } else if constexpr (std::is_same_v<T, input::Open>) {
            seen->add("open " + i.port + " " + i.options.dump());
            i.ack({i.options});
          } else if constexpr (std::is_same_v<T, input::Write>) {
            seen->add(std::string(i.newline ? "writeln " : "write ") + i.data);
          } else if constexpr (std::is_same_v<T, input::JobRequest>) {
            seen->add(i.event + " " + json::Value(i.arguments).dump());
            // The answer has two values: null, then the request's first argument. The request
            // [{"id":"j"}] is answered with null and {"id":"j"}.
            std::vector<json::Value> answer{nullptr};
            answer.push_back(i.arguments.empty() ? json::Value(nullptr) : i.arguments[0]);
            i.ack(answer);
          }
        },
        *in);
  }
}

// Runs the client script to its end, blocking the calling thread, and returns the last line it
// printed. Error output is merged in, so when the script crashes its last error line is what the
// test shows.
std::string run_node(const std::string& version, unsigned short port, const std::string& token) {
  auto cmd = "node " + (kScripts / "app_events.js").string() + " " + version +
             " http://127.0.0.1:" + std::to_string(port) + " " + token + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "cannot run node";
  // Each read overwrites `out`, so only the final one survives. A line longer than 4,095
  // characters would leave just its last piece.
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out = buf.data();
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(MachineEndpoint, AppEventsBecomeInputsInOrder) {
  if (!std::filesystem::exists(kScripts.parent_path() / "node_modules"))
    GTEST_SKIP() << "tests/e2e/node_modules is missing: run scripts/ensure-deps";
  auto runtime = rt::testing::make_runtime({.workers = 2});
  ASSERT_TRUE(runtime);
  auto seen = std::make_shared<Seen>();
  auto [tx, rx] = rt::mpsc::unbounded_channel<service::Input>();
  auto stand = runtime->spawn(stand_in(std::move(rx), seen));
  // Stands in for the pairing service: "good" is the one token that yields a device.
  Authenticate authenticate = [](std::string_view token) -> std::optional<state::Device> {
    if (token != "good") return std::nullopt;
    state::Device d;
    d.device_id = "dev-1";
    d.device_name = "Phone";
    return d;
  };
  auto endpoint = layer(authenticate, service::Machine(tx));
  auto table = std::make_shared<::http::Router>();
  table->socket_io(endpoint.slot);
  // Port 0 lets the system choose a free port. The acceptor listens from its construction on, so a
  // client may connect before `serve` first runs.
  asio::ip::tcp::acceptor acceptor(runtime->executor(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Must be read before the acceptor is moved into `serve`.
  auto port = acceptor.local_endpoint().port();
  auto shutdown = rt::watch::channel(false).first;
  auto loop = runtime->spawn(::http::serve(std::move(acceptor), table, nullptr, shutdown.subscribe()));

  // The clients run one after the other against the same server, so `seen` gathers the inputs of
  // both.
  for (const char* version : {"4", "2"}) {
    EXPECT_EQ(run_node(version, port, "good"), "ok") << version;
  }
  // The last client's departure reaches the server just after it exits.
  (void)rt::testing::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return std::count(seen->lines.begin(), seen->lines.end(), "gone") == 2;
  });
  {
    std::lock_guard lock(seen->mutex);
    // Round 0 searches from the first line. Round 1 starts one line later, past the first client's
    // "connected" line, and so finds the second client's.
    for (int round = 0; round < 2; ++round) {
      // Each client's inputs, in the order its events were sent.
      auto start = std::find(seen->lines.begin() + (round ? 1 : 0), seen->lines.end(),
                             "connected dev-1 Phone 16");
      // Has to stop the test here, since the lines below step forward from `start`.
      ASSERT_NE(start, seen->lines.end()) << round;
      std::vector<std::string> head(start, start + 6);
      EXPECT_EQ(head, (std::vector<std::string>{
                          "connected dev-1 Phone 16", "write G0",
                          R"(command /dev/x echo [1,{"a":2}])", "open /dev/x null",
                          "job:check [null]", "writeln G1 X0"}))
          << round;
      // The first of the 1,000 writes is also the sixth line of `head`, at offset 5. Write 999 is
      // thus at offset 1004 and the job start follows at 1005; an input lost or out of order
      // shifts or breaks the match.
      for (int i = 0; i < 1000; ++i) EXPECT_EQ(*(start + 5 + i), "writeln G1 X" + std::to_string(i));
      EXPECT_EQ(*(start + 1005), R"(job:start [{"id":"j"}])");
    }
    // The wait above ignores its result, so a departure that never came is reported here.
    EXPECT_EQ(std::count(seen->lines.begin(), seen->lines.end(), "gone"), 2);
  }
  shutdown.send_replace(true);
  // The lambda is named so that its captures outlive the coroutine, which reads them through the
  // closure until `block_on` returns.
  auto stop = [&]() -> asio::awaitable<void> {
    (void)co_await loop.join_for(std::chrono::seconds(10));
    endpoint.server->close_all();
  };
  runtime->block_on(stop());
}


// A node client kept open by core.js: its output, line by line.
class HeldApp {
 public:
  HeldApp(const std::string& which, unsigned short port, const std::string& token) {
    auto cmd = "node " + (kScripts / "core.js").string() + " " + which + " http://127.0.0.1:" +
               std::to_string(port) + " " + token + " 2>&1";
    // A failed start leaves a null pipe, which `line` reports as "(ended)".
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  // `pclose` waits for the child process, so the destructor blocks until the client has exited.
  ~HeldApp() {
    if (pipe_) ::pclose(pipe_);
  }
  // A copy would close the same pipe a second time.
  HeldApp(const HeldApp&) = delete;
  HeldApp& operator=(const HeldApp&) = delete;
  // The next line that is not about the session's pings; the ping interval
  // the server gave the session is kept aside.
  std::string line() {
    for (;;) {
      std::array<char, 4096> buf{};
      if (!pipe_ || !std::fgets(buf.data(), buf.size(), pipe_)) return "(ended)";
      std::string out = buf.data();
      while (!out.empty() && out.back() == '\n') out.pop_back();
      if (out.starts_with("ping ")) continue;
      // The prefix is 8 characters long. From "session 1000 25000" the 1000 is read and ignored,
      // and 25000 is kept as the interval.
      if (out.starts_with("session ")) {
        std::istringstream in(out.substr(8));
        std::int64_t began = 0;
        in >> began >> ping_interval_ms_;
        continue;
      }
      return out;
    }
  }
  std::int64_t ping_interval_ms() const { return ping_interval_ms_; }

 private:
  FILE* pipe_ = nullptr;
  // Stays 0 until `line` has passed over a "session" line.
  std::int64_t ping_interval_ms_ = 0;
};

// Uses the wall clock, because its values are compared with times printed by another process.
std::int64_t epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The whole native machine with the real pairing service: revoking a device
// closes the sockets of its apps, which hear "io server disconnect" at once.
TEST(MachineEndpoint, RevokingADeviceDisconnectsItsApps) {
  if (!std::filesystem::exists(kScripts.parent_path() / "node_modules"))
    GTEST_SKIP() << "tests/e2e/node_modules is missing: run scripts/ensure-deps";
  auto runtime = rt::testing::make_runtime({.workers = 2});
  ASSERT_TRUE(runtime);
  // The process id in the name keeps test runs that overlap out of each other's folder.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("machine-endpoint-revoke-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  auto core = state::CoreState::fresh();
  for (const char* id : {"dev-kept", "dev-revoked"}) {
    state::Device d;
    d.device_id = id;
    d.device_name = id;
    d.issued_at = "2026-01-01T00:00:00.000Z";
    d.fingerprint = std::string("fp-") + id;
    core.paired_devices.push_back(std::move(d));
  }
  const auto now_s = epoch_ms() / 1000;
  // Both tokens are signed before `core`, and the secret with it, is moved into the pairing
  // service that will verify them.
  const auto kept = auth::sign(core.secret, "dev-kept", "dev-kept", now_s);
  const auto revoked = auth::sign(core.secret, "dev-revoked", "dev-revoked", now_s);

  auto shutdown = rt::watch::channel(false).first;
  // These live outside the coroutine that fills them, because the clients and the shutdown below
  // still need them after it has returned.
  std::shared_ptr<pairing::PairingService> pairing;
  std::optional<run::NativeMachine> native;
  std::optional<rt::JoinHandle<void>> loop;
  unsigned short port = 0;
  auto table = std::make_shared<::http::Router>();
  runtime->block_on([&]() -> asio::awaitable<void> {
    pairing = pairing::PairingService::start(std::move(core), state::StateFile(dir / "vantrel-core.json"),
                                             [] { return epoch_ms(); });
    config::RunArgs args;
    args.simulated_machine = true;
    auto made = run::native_machine(args, dir, std::nullopt, pairing, shutdown.subscribe());
    // A gtest `ASSERT` expands to a plain `return`, which a coroutine does not allow. The failure
    // is recorded here instead, and the empty `native` ends the test at the `ASSERT_TRUE` after
    // the block.
    if (!made) {
      ADD_FAILURE() << made.error().chain();
      co_return;
    }
    native.emplace(std::move(*made));
    table->socket_io(native->socket_io.slot);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    loop.emplace(rt::spawn(::http::serve(std::move(acceptor), table, nullptr, shutdown.subscribe())));
  }());
  ASSERT_TRUE(native && loop);

  {
    // One app of the kept device and two of the revoked one, so the test shows that revoking
    // reaches each socket of a device and spares the others.
    HeldApp stays("v4_held_websocket", port, kept);
    HeldApp ws("v4_held_websocket", port, revoked);
    HeldApp polling("v2_held_polling", port, revoked);
    // Waits until each app is connected; otherwise the revocation could make the handshake fail
    // instead of closing an open socket.
    for (auto* app : {&stays, &ws, &polling}) ASSERT_EQ(app->line(), "open");
    // Taken before the revocation, so the measured delay includes it.
    const auto at = epoch_ms();
    runtime->block_on([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(pairing->mutate([](pairing::PairingState& s, std::int64_t t) { return s.revoke("dev-revoked", t); }));
      co_return;
    }());
    for (auto* app : {&ws, &polling}) {
      // The line has the form "disconnect 1000 io server disconnect": a word, a time, and a reason
      // that contains spaces and is therefore read with `getline`.
      auto got = app->line();
      std::istringstream in(got);
      std::string word, reason;
      std::int64_t when = 0;
      in >> word >> when;
      std::getline(in >> std::ws, reason);
      EXPECT_EQ(word + " " + reason, "disconnect io server disconnect") << got;
      // At once, not at a ping: well before the first ping could have come.
      ASSERT_GT(app->ping_interval_ms(), 0) << "the client did not tell its session";
      // With a ping interval of 25,000 ms the news must arrive within 12,500 ms.
      EXPECT_LT(when - at, app->ping_interval_ms() / 2) << got;
    }
    // The kept device's app is still there: the server ends it only now.
    (void)rt::testing::eventually([&] { return native->socket_io.server->session_count() == 1; });
    EXPECT_EQ(native->socket_io.server->session_count(), 1u);
    // Ends the remaining client too, which gives `stays` its last line to read.
    native->socket_io.server->close_all();
    EXPECT_TRUE(stays.line().starts_with("disconnect "));
  }
  shutdown.send_replace(true);
  runtime->block_on([&]() -> asio::awaitable<void> {
    (void)co_await loop->join_for(std::chrono::seconds(10));
    // The tasks get up to 10 s each to finish before the folder is removed.
    for (auto& t : native->tasks) (void)co_await t.join_for(std::chrono::seconds(10));
  }());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace native::socket
