#pragma once
// The HTTP side of the socket.io server: one request under "/socket.io/", whose
// head the connection has read, served on that connection. Included only by
// the listener and the tests, since it needs Beast.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "server/http/socketio/engine.hpp"

namespace http::socketio {

// True for the path "/socket.io" and every path below it.
bool is_socketio_path(std::string_view target);

// Serves the request whose head `header` holds, reading its body from `stream`
// when it has one. Gives true when the connection may serve another request,
// false when it is done with HTTP: the request became a WebSocket (which has
// then ended) or the connection must close. `peer` is the peer's address,
// empty when unknown. The head must have been read without a body limit (the
// parser's `body_limit(boost::none)`): the limit depends on the session and is
// set here.
template <class Stream>
boost::asio::awaitable<bool> serve(Server& server, Stream& stream,
                                   boost::beast::flat_buffer& buffer,
                                   boost::beast::http::request_parser<boost::beast::http::empty_body>& header,
                                   std::string peer);

extern template boost::asio::awaitable<bool> serve(
    Server&, boost::beast::tcp_stream&, boost::beast::flat_buffer&,
    boost::beast::http::request_parser<boost::beast::http::empty_body>&, std::string);
extern template boost::asio::awaitable<bool> serve(
    Server&, boost::beast::ssl_stream<boost::beast::tcp_stream>&, boost::beast::flat_buffer&,
    boost::beast::http::request_parser<boost::beast::http::empty_body>&, std::string);

}  // namespace http::socketio
