#pragma once
// The HTTP side of the socket.io server, as the listener hands requests over:
// plain requests (long-polling) with their body read, and WebSocket upgrades
// over HTTP/1.1 with the connection. `slot` builds the route table's hand-off
// point from them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/router.hpp"
#include "server/http/socketio/engine.hpp"

namespace http::socketio {

struct PollRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string cookie;
  bool upgrade_header = false;  // the head asked for "Upgrade: websocket"
  std::string body;
  std::string peer;  // the peer's IP address, empty when unknown
};

struct PollReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// One long-polling request (or a handshake, or a refusal).
boost::asio::awaitable<PollReply> poll(std::shared_ptr<Server> server, PollRequest request);

// How much body the listener may read for a request to `target`: the
// session's own limit, small for a session that has not joined "/". A
// declared length over it closes the session, since the listener will refuse
// the body.
std::size_t body_limit_for(Server& server, std::string_view target,
                           std::optional<std::uint64_t> content_length);

// The hand-off point for the route table: every request under "/socket.io".
// With `home`, every WebSocket is served on the worker that runs `home`'s
// context: the worker of the service that answers the sockets' events, so
// that an event and its answer stay on one thread instead of waking another
// worker and coming back (polling requests are served where they arrive).
SocketIoSlot slot(std::shared_ptr<Server> server, boost::asio::any_io_executor home = {});

}  // namespace http::socketio
