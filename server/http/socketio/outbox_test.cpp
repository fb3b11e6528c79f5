// The outgoing queue of one session: bounded, lossy past its limit, and good
// again once it has drained.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http/socketio/session.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"

namespace http::socketio {
namespace {

namespace asio = boost::asio;

TEST(Outbox, AFullQueueDropsEmitsAndRecoversWhenDrained) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  ASSERT_TRUE(runtime);
  std::optional<Socket> socket;
  Options options;
  options.outgoing_packets = 8;
  Handlers handlers;
  handlers.authorize = [](const HandshakeRequest&) -> std::optional<std::any> { return std::any(1); };
  handlers.connected = [&](Socket s) { socket = s; };
  Server server(options, handlers);
  auto body = [&]() -> asio::awaitable<void> {
    auto s = open_session(server.engine(), 4, Transport::polling, HandshakeRequest{});
    EXPECT_TRUE(s);
    EXPECT_TRUE(receive(s, EnginePacket{EngineType::message, "0"}));
    EXPECT_TRUE(socket);
    std::vector<EmitOutcome> got;
    for (int i = 0; i < 10; ++i) got.push_back(socket->emit("state", {json::Value(i)}));
    std::vector<EmitOutcome> want(8, EmitOutcome::queued);
    want.push_back(EmitOutcome::dropped_first);
    want.push_back(EmitOutcome::dropped);
    EXPECT_EQ(got, want);
    std::vector<std::string> sent;
    {
      std::lock_guard lock(s->mutex);
      sent = take_outbox_locked(*s);
    }
    // The open packet, the CONNECT answer and the eight events, in order.
    EXPECT_EQ(sent.size(), 10u);
    if (sent.size() != 10u) co_return;
    EXPECT_EQ(sent[1].substr(0, 8), "40{\"sid\"");
    EXPECT_EQ(sent[2], "42[\"state\",0]");
    EXPECT_EQ(sent[9], "42[\"state\",7]");
    EXPECT_EQ(socket->emit("state", {}), EmitOutcome::queued);
    // A later burst is reported again.
    for (int i = 0; i < 7; ++i) (void)socket->emit("state", {});
    EXPECT_EQ(socket->emit("state", {}), EmitOutcome::dropped_first);
    close_session(s, "test over");
    EXPECT_EQ(socket->emit("state", {}), EmitOutcome::not_connected);
    co_return;
  };
  runtime->block_on(body());
}

}  // namespace
}  // namespace http::socketio
