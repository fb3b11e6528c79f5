// HTTP/1.1 on one connection: keep-alive, the head-first routing of the route
// table, bodies read only after the checks, and the upgrade hand-over.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http/connection.hpp"
#include "server/http/upgrade.hpp"
#include "server/logging/logging.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// After a refusal, the rest of an unread body is drained for at most this
// much before the connection closes, so that the client reads the refusal
// rather than a reset.
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::chrono::milliseconds kDrainTime{2000};

Request head_of(const bhttp::request<bhttp::string_body>& m, const PeerAddress& peer) {
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : m) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  r.peer = peer;
  return r;
}

asio::awaitable<bool> write_response(Conn& c, Response res, bool head, bool keep) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), 11};
  for (const auto& f : res.headers.fields()) out.insert(f.name, f.value);
  out.keep_alive(keep);
  if (head) {
    out.content_length(res.body.size());
  } else {
    out.body() = std::move(res.body);
    out.prepare_payload();
  }
  auto [ec, n] = co_await bhttp::async_write(c.stream, out, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(ec));
    co_return false;
  }
  co_return true;
}

// Closes the sending side and discards what the client still sends, briefly.
asio::awaitable<void> linger(Conn& c, beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  c.stream.lowest().shutdown(tcp::socket::shutdown_send, ec);
  c.arm(kDrainTime, "closed after a refusal");
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    buffer.clear();
    auto [rec, n] = co_await c.stream.async_read_some(buffer.prepare(64 * 1024), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    drained += n;
  }
  c.disarm();
}

// Ends a connection after its last reply: TLS says close_notify first.
asio::awaitable<void> close_gracefully(Conn& c) {
  if (auto* t = c.stream.tls()) {
    c.arm(std::chrono::milliseconds(1000), "closing");
    auto [ec] = co_await t->async_shutdown(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    c.disarm();
  }
  boost::system::error_code ec;
  c.stream.lowest().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Conn> conn, beast::flat_buffer buffer) {
  Conn& c = *conn;
  for (bool first = true;; first = false) {
    if (!first) c.arm(c.limits.idle, "idle for too long");
    auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(c.stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      bool clean = !c.kicked() && buffer.size() == 0 &&
                   (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::ssl::error::stream_truncated);
      if (!clean) LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(ec));
      co_return;
    }
    c.disarm();
    if (first) c.proven();

    Request request = head_of(parser->get(), c.peer);
    if (auto cl = parser->content_length()) request.content_length = *cl;
    const bool head = request.is_head();
    bool keep = parser->keep_alive();
    const bool body_pending = !parser->is_done();

    auto outcome = c.router->route_head(request, parser->upgrade());
    if (std::holds_alternative<Router::HandOff>(outcome)) {
      const SocketIoSlot* slot = c.router->socket_io_slot();
      auto up = std::make_shared<Upgrade>(Upgrade{std::move(c.stream), std::move(buffer), parser->release(), c.peer});
      co_await slot->upgrade(std::move(up));
      co_return;
    }
    if (auto* answer = std::get_if<Router::Answer>(&outcome)) {
      if (body_pending) keep = false;
      if (!co_await write_response(c, std::move(answer->response), head, keep)) co_return;
      if (body_pending) {
        co_await linger(c, buffer);
        co_return;
      }
      if (!keep) {
        co_await close_gracefully(c);
        co_return;
      }
      continue;
    }
    auto& dispatch = std::get<Router::Dispatch>(outcome);
    if (body_pending) {
      if (request.content_length && *request.content_length > dispatch.body_limit) {
        (void)co_await write_response(c, reply(413, "text/plain; charset=utf-8", "Request body too large"), head,
                                      false);
        co_await linger(c, buffer);
        co_return;
      }
      auto expect = request.headers.get("Expect");
      if (expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      parser->body_limit(dispatch.body_limit);
      auto [bec, bn] = co_await bhttp::async_read(c.stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
      if (bec == bhttp::error::body_limit) {
        (void)co_await write_response(c, reply(413, "text/plain; charset=utf-8", "Request body too large"), head,
                                      false);
        co_await linger(c, buffer);
        co_return;
      }
      if (bec) {
        LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(bec));
        co_return;
      }
    }
    request.body = std::move(parser->get().body());
    parser.reset();
    Response response = co_await run_handler(dispatch.handler, std::move(request));
    if (!co_await write_response(c, std::move(response), head, keep)) co_return;
    if (!keep) {
      co_await close_gracefully(c);
      co_return;
    }
  }
}

}  // namespace http::detail
