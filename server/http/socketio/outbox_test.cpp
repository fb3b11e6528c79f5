// The outgoing queue of one session: bounded for every kind of packet, lossy
// past its limit, good again once it has drained; and the limits on sessions
// that have not joined, which a valid token never meets.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/socketio/session.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/time.hpp"

namespace http::socketio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kGood[] = "/socket.io/?EIO=4&transport=polling&token=good";
constexpr char kNone[] = "/socket.io/?EIO=4&transport=polling";

Handlers handlers_for(std::optional<Socket>& socket, int* connects = nullptr) {
  Handlers h;
  h.authorize = [](const HandshakeRequest& req) -> std::optional<std::any> {
    if (req.target.find("token=good") == std::string::npos) return std::nullopt;
    return std::any(1);
  };
  h.connected = [&socket, connects](Socket s) {
    if (connects) ++*connects;
    s.on("echo", [](Args args, std::optional<Ack> ack) {
      if (ack) (*ack)(args);
    });
    socket = s;
  };
  return h;
}

struct Queued {
  std::size_t packets = 0;
  std::size_t bytes = 0;  // texts and upkeep
  bool closed = false;
};

std::vector<std::string> texts(const std::vector<Frame>& packets) {
  std::vector<std::string> out;
  for (const auto& p : packets) out.emplace_back(p.text());
  return out;
}

Queued queued(SessionState& s) {
  std::lock_guard lock(s.mutex);
  Queued q;
  q.closed = s.closed;
  q.packets = s.outbox.size();
  for (const auto& p : s.outbox) q.bytes += p.size() + kPacketUpkeep;
  return q;
}

TEST(Outbox, AFullQueueDropsEmitsAndRecoversWhenDrained) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  ASSERT_TRUE(runtime);
  std::optional<Socket> socket;
  Options options;
  options.outgoing_packets = 8;
  Server server(options, handlers_for(socket));
  auto body = [&]() -> asio::awaitable<void> {
    auto s = open_session(server.engine(), 4, Transport::polling, HandshakeRequest{kGood, "", ""});
    EXPECT_TRUE(s);
    EXPECT_TRUE(receive(s, EnginePacket{EngineType::message, "0"}));
    EXPECT_TRUE(socket);
    std::vector<EmitOutcome> got;
    for (int i = 0; i < 8; ++i) got.push_back(socket->emit("state", {json::Value(i)}));
    // The open packet and the CONNECT answer take two places.
    std::vector<EmitOutcome> want(6, EmitOutcome::queued);
    want.push_back(EmitOutcome::dropped_first);
    want.push_back(EmitOutcome::dropped);
    EXPECT_EQ(got, want);
    std::vector<std::string> sent;
    {
      std::lock_guard lock(s->mutex);
      sent = texts(take_outbox_locked(*s));
    }
    EXPECT_EQ(sent.size(), 8u);
    if (sent.size() != 8u) co_return;
    EXPECT_EQ(sent[1].substr(0, 8), "40{\"sid\"");
    EXPECT_EQ(sent[2], "42[\"state\",0]");
    EXPECT_EQ(sent[7], "42[\"state\",5]");
    EXPECT_EQ(socket->emit("state", {}), EmitOutcome::queued);
    // A later burst is reported again.
    for (int i = 0; i < 7; ++i) (void)socket->emit("state", {});
    EXPECT_EQ(socket->emit("state", {}), EmitOutcome::dropped_first);
    close_session(s, "test over");
    EXPECT_EQ(socket->emit("state", {}), EmitOutcome::not_connected);
    EXPECT_EQ(queued(*s).packets, 0u) << "a closed session keeps what nobody will collect";
    co_return;
  };
  runtime->block_on(body());
}

// An event written out once goes to each socket as the very packet its own
// emit would have queued, under the same limits and refusals; written out as
// a shared Frame, the sockets' outboxes hold the one block.
TEST(Outbox, AnEventEncodedOnceIsQueuedAsEachSocketsOwnEmit) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  ASSERT_TRUE(runtime);
  std::vector<Socket> sockets;
  Handlers h;
  h.authorize = [](const HandshakeRequest&) -> std::optional<std::any> { return std::any(1); };
  h.connected = [&sockets](Socket s) { sockets.push_back(s); };
  Options options;
  options.outgoing_packets = 4;
  Server server(options, std::move(h));
  auto body = [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<SessionState>> sessions;
    for (int i = 0; i < 2; ++i) {
      sessions.push_back(open_session(server.engine(), 4, Transport::polling, HandshakeRequest{kGood, "", ""}));
      EXPECT_TRUE(receive(sessions.back(), EnginePacket{EngineType::message, "0"}));
    }
    EXPECT_EQ(sockets.size(), 2u);
    if (sockets.size() != 2u) co_return;
    json::Value state = json::Value::object();
    state["status"] = {{"activeState", "Run"}, {"text", "a \"quoted\" ünïcode line"}};
    const Args args{state, json::Value(3)};
    const std::string packet = encode_event("controller:state", args);
    const Frame shared = encode_shared("controller:state", args);
    EXPECT_EQ(sockets[0].emit("controller:state", args), EmitOutcome::queued);
    EXPECT_EQ(sockets[1].emit_encoded(packet), EmitOutcome::queued);
    EXPECT_EQ(sockets[0].emit_shared(shared), EmitOutcome::queued);
    EXPECT_EQ(sockets[1].emit_shared(shared), EmitOutcome::queued);
    std::vector<Frame> sent[2];
    for (int i = 0; i < 2; ++i) {
      std::lock_guard lock(sessions[i]->mutex);
      sent[i] = take_outbox_locked(*sessions[i]);
    }
    EXPECT_EQ(sent[0].size(), 4u);
    EXPECT_EQ(sent[1].size(), 4u);
    if (sent[0].size() != 4u || sent[1].size() != 4u) co_return;
    EXPECT_EQ(sent[1][2].text(), sent[0][2].text());
    EXPECT_EQ(sent[1][2].text().substr(0, 21), "42[\"controller:state\"");
    EXPECT_EQ(sent[0][3].text(), sent[0][2].text());
    EXPECT_EQ(sent[1][3].text(), sent[0][2].text());
    EXPECT_EQ(sent[0][3].frame().data(), shared.frame().data());
    EXPECT_EQ(sent[1][3].frame().data(), shared.frame().data());
    // The limit holds for encoded and shared packets too.
    std::vector<EmitOutcome> want(4, EmitOutcome::queued);
    want.push_back(EmitOutcome::dropped_first);
    want.push_back(EmitOutcome::dropped);
    std::vector<EmitOutcome> got;
    for (int i = 0; i < 6; ++i) got.push_back(sockets[1].emit_encoded(packet));
    EXPECT_EQ(got, want);
    got.clear();
    for (int i = 0; i < 6; ++i) got.push_back(sockets[0].emit_shared(shared));
    EXPECT_EQ(got, want);
    EXPECT_EQ(queued(*sessions[0]).bytes, 4 * (shared.size() + kPacketUpkeep))
        << "a shared packet counts whole for every session it waits for";
    close_session(sessions[1], "test over");
    EXPECT_EQ(sockets[1].emit_encoded(packet), EmitOutcome::not_connected);
    EXPECT_EQ(sockets[1].emit_shared(shared), EmitOutcome::not_connected);
    close_session(sessions[0], "test over");
  };
  runtime->block_on(body());
}

// A client that keeps sending without reading: whatever it makes the server
// answer must fit the limits. Joined sessions are first filled with emits to
// the packet limit; sessions that have not joined may hold only so many bytes.
TEST(Outbox, EveryPacketCountsAgainstTheLimits) {
  struct Case {
    const char* name;
    bool joined;
    std::function<void(const std::shared_ptr<SessionState>&)> send;  // once of many
    std::chrono::milliseconds ping_interval{600'000};
  };
  const auto ping = [](const std::shared_ptr<SessionState>& s) {
    (void)receive(s, EnginePacket{EngineType::ping, ""});
  };
  const auto other_namespace = [](const std::shared_ptr<SessionState>& s) {
    (void)receive(s, EnginePacket{EngineType::message, "0/admin,"});
  };
  const auto acknowledged = [](const std::shared_ptr<SessionState>& s) {
    (void)receive(s, EnginePacket{EngineType::message, "21[\"echo\",\"some text to answer\"]"});
  };
  const auto nothing = [](const std::shared_ptr<SessionState>&) {};
  const Case cases[] = {
      {"pongs to a joined client", true, ping},
      {"acknowledgements", true, acknowledged},
      {"answers to joins of another namespace", true, other_namespace},
      // The server's own ping: it finds the queue full when it is due.
      {"the server's ping", true, nothing, 300ms},
      {"pongs to a client that has not joined", false, ping},
      {"answers to joins of another namespace before the join", false, other_namespace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::testing::make_runtime({.workers = 1});
    ASSERT_TRUE(runtime);
    std::optional<Socket> socket;
    Options options;
    options.outgoing_packets = 64;
    options.unjoined_outgoing_bytes = 4'096;
    options.ping_interval = c.ping_interval;
    options.ping_timeout = 600s;
    Server server(options, handlers_for(socket));
    auto body = [&]() -> asio::awaitable<void> {
      auto s = open_session(server.engine(), 4, Transport::polling,
                            HandshakeRequest{c.joined ? kGood : kNone, "", ""});
      EXPECT_TRUE(s);
      if (!s) co_return;
      if (c.joined) {
        EXPECT_TRUE(receive(s, EnginePacket{EngineType::message, "0"}));
        EXPECT_TRUE(socket);
        if (!socket) co_return;
        while (socket->emit("state", {}) == EmitOutcome::queued) {
        }
      }
      for (int i = 0; i < 2'000; ++i) c.send(s);
      if (c.ping_interval < 1s) {
        // Until the ping has been due and its time-out runs.
        for (int i = 0; i < 20'000; ++i) {
          {
            std::lock_guard lock(s->mutex);
            if (s->pong_deadline) break;
          }
          co_await rt::sleep_for(1ms);
        }
        std::lock_guard lock(s->mutex);
        EXPECT_TRUE(s->pong_deadline) << "a ping that found no room must still be waited for";
      }
      auto q = queued(*s);
      EXPECT_FALSE(q.closed);
      EXPECT_LE(q.packets, options.outgoing_packets);
      if (!c.joined) {
        EXPECT_LE(q.bytes, options.unjoined_outgoing_bytes);
      }
      EXPECT_GT(q.packets, 1u) << "nothing was answered at all";
      close_session(s, "test over");
    };
    runtime->block_on(body());
  }
}

// A client left waiting for the answer to its join would never learn it: when
// the answer finds no room, the session ends, and a consented join does not
// connect.
TEST(Outbox, AJoinWhoseAnswerFindsNoRoomEndsTheSession) {
  for (const char* target : {kGood, kNone}) {
    SCOPED_TRACE(target);
    auto runtime = rt::testing::make_runtime({.workers = 1});
    ASSERT_TRUE(runtime);
    std::optional<Socket> socket;
    int connects = 0;
    Options options;
    options.unjoined_outgoing_bytes = 1'024;
    Server server(options, handlers_for(socket, &connects));
    auto body = [&]() -> asio::awaitable<void> {
      auto s = open_session(server.engine(), 4, Transport::polling, HandshakeRequest{target, "", ""});
      EXPECT_TRUE(s);
      if (!s) co_return;
      for (int i = 0; i < 100; ++i) (void)receive(s, EnginePacket{EngineType::ping, ""});
      EXPECT_FALSE(queued(*s).closed);
      (void)receive(s, EnginePacket{EngineType::message, "0"});
      EXPECT_TRUE(queued(*s).closed);
      EXPECT_EQ(connects, 0);
      EXPECT_EQ(server.session_count(), 0u);
    };
    runtime->block_on(body());
  }
}

// The limits on sessions that have not joined keep out those without a token;
// a handshake with a valid token is never refused by them and takes no place.
TEST(Outbox, AValidTokenPassesTheLimitsOnSessionsThatHaveNotJoined) {
  struct Step {
    const char* peer;
    bool token;
    int protocol;
    bool opened;
  };
  // Two places per address, three in all.
  const Step steps[] = {
      {"127.0.0.1", false, 4, true},  {"127.0.0.1", false, 4, true},
      {"127.0.0.1", false, 4, false},  // the address is full
      {"127.0.0.1", true, 4, true},   {"127.0.0.1", true, 3, true},
      {"127.0.0.2", false, 4, true},   // the last place: the token's took none
      {"127.0.0.3", false, 4, false},  // every place is taken
      {"127.0.0.3", true, 4, true},   {"127.0.0.3", true, 3, true},
      {"127.0.0.3", false, 3, false},
  };
  auto runtime = rt::testing::make_runtime({.workers = 1});
  ASSERT_TRUE(runtime);
  std::optional<Socket> socket;
  int connects = 0;
  Options options;
  options.unjoined_per_peer = 2;
  options.unjoined_total = 3;
  Server server(options, handlers_for(socket, &connects));
  auto body = [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<SessionState>> open;
    for (const auto& step : steps) {
      std::string target = step.token ? kGood : kNone;
      target.replace(target.find("EIO=4"), 5, "EIO=" + std::to_string(step.protocol));
      auto s = open_session(server.engine(), step.protocol, Transport::polling,
                            HandshakeRequest{target, "", step.peer});
      EXPECT_EQ(static_cast<bool>(s), step.opened)
          << step.peer << (step.token ? " with" : " without") << " a token, protocol " << step.protocol;
      if (s) open.push_back(s);
    }
    // The older protocol joins with its handshake, on that one check.
    EXPECT_EQ(connects, 2);
    for (auto& s : open) close_session(s, "test over");
    co_return;
  };
  runtime->block_on(body());
}

}  // namespace
}  // namespace http::socketio
