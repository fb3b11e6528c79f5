/*
 * Tests the install gate in two halves: evaluate on hand-written health values against a fixed
 * clock, and health against a real socket or a native link. For driver mode a Peer thread plays
 * the driver's HTTP server, and a DriverMode supplies a link whose status carries the Peer's port.
 * A Peer serves one connection at most, so every case builds its own.
 */
#include "server/update/gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "server/driver/link.hpp"
#include "server/runtime/testing.hpp"
#include "server/timefmt.hpp"

namespace update_gate_test {

using update::gate::Blocker;
using update::gate::evaluate;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000'000;

std::optional<Blocker> of(const char* text, std::optional<std::chrono::nanoseconds> quiet = 10min) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return evaluate(&*v, kNow, quiet);
}

TEST(Gate, EvaluateTestsInOrder) {
  struct Case {
    const char* health;
    std::optional<Blocker> want;
  };
  // The first row is the smallest object that passes. "OK" fails because the status is compared
  // with its case, and the string "true" fails because only a JSON boolean counts.
  const Case cases[] = {
      {R"({"status":"ok","jobActive":false,"machineIdle":true})", std::nullopt},
      {R"({"status":"OK","jobActive":false,"machineIdle":true})", Blocker::driver_unavailable},
      {R"({"jobActive":false,"machineIdle":true})", Blocker::driver_unavailable},
      {R"([1,2])", Blocker::driver_unavailable},
      {R"({"status":"ok","machineIdle":true})", Blocker::job_active},
      {R"({"status":"ok","jobActive":null,"machineIdle":true})", Blocker::job_active},
      // A job running while the machine also moves is a job first.
      {R"({"status":"ok","jobActive":true,"machineIdle":false})", Blocker::job_active},
      {R"({"status":"ok","jobActive":false,"machineIdle":"true"})", Blocker::machine_busy},
      {R"({"status":"ok","jobActive":false})", Blocker::machine_busy},
      {R"({"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":null})", std::nullopt},
      {R"({"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":"yesterday"})",
       Blocker::machine_busy},
      {R"({"status":"ok","jobActive":false,"machineIdle":true,"lastManualActivityAt":12})", Blocker::machine_busy},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.health), c.want) << c.health;
  EXPECT_EQ(evaluate(nullptr, kNow, 10min), Blocker::driver_unavailable);
}

TEST(Gate, QuietPeriodEndsExactlyAtItsLength) {
  // Ten minutes are 600,000 ms: activity 599,999 ms ago ends its quiet period at kNow + 1 and
  // blocks, activity 600,000 ms ago ends it at kNow and passes. The time travels as ISO text, so
  // the two cases also need timefmt to keep single milliseconds.
  auto with_activity = [](std::int64_t ms, std::optional<std::chrono::nanoseconds> quiet) {
    json::Value v{{"status", "ok"}, {"jobActive", false}, {"machineIdle", true},
                  {"lastManualActivityAt", timefmt::iso(ms)}};
    return evaluate(&v, kNow, quiet);
  };
  EXPECT_EQ(with_activity(kNow - 599'999, 10min), Blocker::recent_manual_activity);
  EXPECT_EQ(with_activity(kNow - 600'000, 10min), std::nullopt);
  // In the future: blocked until it lies the whole quiet period back.
  EXPECT_EQ(with_activity(kNow + 60'000, 10min), Blocker::recent_manual_activity);
  // Without a quiet period recent activity never blocks.
  EXPECT_EQ(with_activity(kNow - 1, std::nullopt), std::nullopt);
  // A huge quiet period saturates instead of wrapping round to "long ago".
  EXPECT_EQ(with_activity(kNow - 1, std::chrono::nanoseconds::max()), Blocker::recent_manual_activity);
}

TEST(Gate, CodesAndMessages) {
  EXPECT_EQ(update::gate::code(Blocker::recent_manual_activity), "recent-manual-activity");
  EXPECT_EQ(update::gate::message(Blocker::recent_manual_activity), "the machine was used by hand moments ago");
  EXPECT_EQ(update::gate::code(Blocker::driver_unavailable), "driver-unavailable");
  EXPECT_EQ(update::gate::message(Blocker::driver_unavailable), "the machine driver is not answering");
}

// A one-shot HTTP peer on 127.0.0.1 that answers the first request with
// `reply` after `delay`, and counts the connections it took.
struct Peer {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<int> accepted{0};
  Peer(std::string reply, std::chrono::milliseconds delay) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero, so the system picks a free port at bind and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started only after listen, so a client can connect as soon as the constructor returns.
    thread = std::thread([this, reply = std::move(reply), delay] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ++accepted;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // In the slow case the asker has given up after 500 ms when the reply goes out at 1500 ms;
      // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a SIGPIPE that
      // would end the tests.
      std::this_thread::sleep_for(delay);
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
      ::close(c);
    });
  }
  // In the starting and restarting cases nobody connects and the thread still waits in accept. The
  // shutdown wakes it, which on Linux a close alone would not, and the join keeps the thread from
  // using members that are gone.
  ~Peer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// Content-Length is taken from the body, so the trailing " x" of one case arrives as part of the
// body and it is the JSON parse that must refuse it.
std::string http(std::string status, std::string body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Holds the status sender next to the link that reads from it. The far ends of the job and restart
// channels are dropped at once, as the health question uses neither.
struct DriverMode {
  rt::watch::Sender<driver::DriverStatus> status_tx;
  std::optional<driver::DriverLink> link;
  explicit DriverMode(driver::DriverStatus s) : status_tx(rt::watch::channel(s).first) {
    auto rx = status_tx.subscribe();
    auto job = rt::watch::channel(false).second;
    auto restart = rt::mpsc::channel<driver::RestartReply>(1).first;
    link.emplace("key", std::move(rx), std::move(job), std::move(restart));
  }
};

TEST(Gate, HealthInDriverMode) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  const std::string ok = R"({"status":"ok","jobActive":false,"machineIdle":true})";
  {
    Peer peer(http("200 OK", ok), 0ms);
    DriverMode mode({driver::State::running, peer.port, 1});
    auto h = runtime->block_on(update::gate::health(*mode.link));
    ASSERT_TRUE(h);
    EXPECT_EQ(evaluate(&*h, kNow, 10min), std::nullopt);
  }
  struct Case {
    const char* name;
    std::string reply;
    std::chrono::milliseconds delay;
  };
  // The 503 carries a healthy body, so nothing but its status code can cause the refusal.
  const Case bad[] = {
      {"503", http("503 Service Unavailable", ok), 0ms},
      {"text after the object", http("200 OK", ok + " x"), 0ms},
      {"too slow", http("200 OK", ok), 1500ms},
  };
  for (const auto& c : bad) {
    Peer peer(c.reply, c.delay);
    DriverMode mode({driver::State::degraded, peer.port, 1});
    auto h = runtime->block_on(update::gate::health(*mode.link, 500ms));
    EXPECT_FALSE(h) << c.name;
  }
  // Starting or restarting: nothing is asked.
  for (auto state : {driver::State::starting, driver::State::restarting}) {
    // The peer would answer well if asked, so the missing value together with zero connections
    // shows that the state alone stopped the question.
    Peer peer(http("200 OK", ok), 0ms);
    DriverMode mode({state, peer.port, 1});
    EXPECT_FALSE(runtime->block_on(update::gate::health(*mode.link, 500ms)));
    EXPECT_EQ(peer.accepted.load(), 0);
  }
}

TEST(Gate, HealthInNativeModeIsTheMachinesCopy) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  auto [tx, rx] = rt::watch::channel(json::Value{{"status", "ok"}, {"jobActive", true}, {"machineIdle", true}});
  auto link = driver::DriverLink::native(rx);
  auto h = runtime->block_on(update::gate::health(link));
  ASSERT_TRUE(h);
  // The job_active result can only come from the value put into the channel, which proves the copy
  // arrived.
  EXPECT_EQ(evaluate(&*h, kNow, std::nullopt), Blocker::job_active);
}

}  // namespace update_gate_test
