#pragma once
// A connection handed over after a request asked for a protocol upgrade (the
// socket.io WebSocket transport). The taker owns the stream from then on: it
// answers the request (101 Switching Protocols, or a refusal) and serves the
// connection to its end. Typical use:
//
//   boost::beast::websocket::stream<http::Stream> ws(std::move(up->stream));
//   co_await ws.async_accept(up->request, ...);   // after checking the token
//
// Bytes that arrived after the request head are in `buffer`; a WebSocket
// client sends nothing before the 101, so it is normally empty.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "server/http/peer.hpp"
#include "server/http/stream.hpp"

namespace http {

struct Upgrade {
  Stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  PeerAddress peer;
};

// Closing a WebSocket over either kind of connection.
inline void teardown(boost::beast::role_type role, Stream& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  // Over TLS the close_notify is the end, as Beast ends TLS streams.
  if (auto* t = stream.tls())
    t->shutdown(ec);
  else
    teardown(role, stream.lowest(), ec);
}

// Closing the socket when a WebSocket operation times out.
inline void beast_close_socket(Stream& stream) {
  boost::system::error_code ec;
  stream.lowest().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, Stream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  if (auto* t = stream.tls())
    t->async_shutdown(std::forward<Handler>(handler));
  else
    async_teardown(role, stream.lowest(), std::forward<Handler>(handler));
}

}  // namespace http
