// HTTP/1.1 on one connection: keep-alive, the head-first routing of the route
// table, bodies read only after the checks, and the upgrade hand-over.

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http/body.hpp"
#include "server/http/body_channel.hpp"
#include "server/http/connection.hpp"
#include "server/http/presence.hpp"
#include "server/http/upgrade.hpp"
#include "server/logging/logging.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

// After a refusal, the rest of an unread body is drained for at most this
// much (and at most `kDrainTime`) before the connection closes, so that the
// client reads the refusal rather than a reset: a reset that comes while the
// client still sends takes the refusal from its receive buffer unread. A
// body of a few MiB refused part-way is drained whole on any link that
// carries it within the time.
constexpr std::size_t kDrainLimit = 16 * 1024 * 1024;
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

// A reply whose body is produced while it is sent. The bytes are counted
// against the announced length: a body that is longer or shorter ends the
// connection, since the client would otherwise read the difference as part of
// the next reply.
asio::awaitable<bool> write_streamed(Conn& c, Response res, bool head, bool keep) {
  bhttp::response<bhttp::buffer_body> out{static_cast<bhttp::status>(res.status), 11};
  for (const auto& f : res.headers.fields()) out.insert(f.name, f.value);
  out.keep_alive(keep);
  if (res.length)
    out.content_length(*res.length);
  else if (!head)
    out.chunked(true);
  out.body().data = nullptr;
  out.body().more = !head;
  bhttp::response_serializer<bhttp::buffer_body> sr{out};
  auto failed = [&](const boost::system::error_code& ec) {
    LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(ec));
    return false;
  };
  if (head) {
    auto [ec, n] = co_await bhttp::async_write(c.stream, sr, asio::as_tuple(asio::use_awaitable));
    co_return ec ? failed(ec) : true;
  }
  {
    auto [ec, n] = co_await bhttp::async_write_header(c.stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failed(ec);
  }
  std::uint64_t sent = 0;
  for (;;) {
    Piece piece = co_await res.stream->next();
    if (!piece) {
      LOG_DEBUG(kTarget, "reply to {} cut off: {}", c.peer.to_string(), piece.error());
      co_return false;
    }
    if (!*piece) break;
    std::string& chunk = **piece;
    sent += chunk.size();
    if (res.length && sent > *res.length) break;
    out.body().data = chunk.data();
    out.body().size = chunk.size();
    out.body().more = true;
    auto [ec, n] = co_await bhttp::async_write(c.stream, sr, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != bhttp::error::need_buffer) co_return failed(ec);
  }
  if (res.length && sent != *res.length) {
    LOG_WARN(kTarget, "reply to {} ended the connection: its body has {} bytes where {} were announced",
             c.peer.to_string(), sent > *res.length ? "more than " + std::to_string(*res.length) : std::to_string(sent),
             *res.length);
    co_return false;
  }
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  auto [ec, n] = co_await bhttp::async_write(c.stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return ec ? failed(ec) : true;
}

// Whether the head of a reply can be written by `plain_head`: a status with
// a body and none of the fields that the framing itself decides.
bool plain_framing(const Response& res) {
  if (res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304) return false;
  for (const auto& f : res.headers.fields())
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Connection") || iequals(f.name, "Transfer-Encoding"))
      return false;
  return true;
}

// The head exactly as Beast's serializer writes it for such a reply: status
// line, the fields in order, "Connection: close" unless kept alive, then the
// length of the body.
void plain_head(std::string& out, const Response& res, bool keep, std::size_t room) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  std::size_t size = 9 + 3 + 1 + reason.size() + 2 + 40 + 2;
  for (const auto& f : res.headers.fields()) size += f.name.size() + f.value.size() + 4;
  out.reserve(size + room);
  out += "HTTP/1.1 ";
  out += static_cast<char>('0' + res.status / 100);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res.headers.fields()) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  if (!keep) out += "Connection: close\r\n";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, res.body.size());
  (void)ec;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n\r\n";
}

// Bodies up to this size leave in the same write (and TLS record) as their head.
constexpr std::size_t kJoinedBodyMax = 16 * 1024;

asio::awaitable<bool> write_response(Conn& c, Response res, bool head, bool keep) {
  if (res.stream) co_return co_await write_streamed(c, std::move(res), head, keep);
  if (plain_framing(res)) {
    // The usual reply: its head written here and sent with its body in one
    // write, without building Beast's message and serializer for it.
    const bool joined = head || res.body.size() <= kJoinedBodyMax;
    std::string out;
    plain_head(out, res, keep, joined && !head ? res.body.size() : 0);
    if (!head && joined) out += res.body;
    std::array<asio::const_buffer, 2> pieces{asio::buffer(out), asio::buffer(joined ? std::string_view() : res.body)};
    auto [ec, n] = co_await asio::async_write(c.stream, pieces, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(ec));
      co_return false;
    }
    co_return true;
  }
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

// The request body of a streamed route, read as the handler asks for it.
//
// Each piece waits once for the client, then takes without waiting whatever
// else the connection already holds, up to 256 KiB. Over TLS a read
// gives at most one record (16 KiB), and every wait is a hand-over between
// the runtime's threads; taking the ready records in the same step keeps the
// hand-overs (and the pieces the handler passes on) per 256 KiB rather than
// per record when the client sends faster than the handler reads. The body's
// idle limit covers the one wait of each piece.
class StreamedBody final : public BodySource {
 public:
  StreamedBody(Conn& c, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
               bool send_continue)
      : c_(c), buffer_(buffer), parser_(parser), send_continue_(send_continue) {}

  asio::awaitable<Piece> next() override {
    if (!live_) co_return std::unexpected(std::string("the request is over"));
    if (failed_) co_return std::unexpected(std::string("the request body was cut off"));
    if (parser_.is_done()) co_return std::nullopt;
    if (send_continue_) {
      send_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(c_.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) {
        failed_ = true;
        co_return std::unexpected(c_.why(wec));
      }
    }
    std::string piece = piece_buffer(kRequestPiece);
    std::size_t got = 0;
    auto aim = [&] {
      parser_.get().body().data = piece.data() + got;
      parser_.get().body().size = piece.size() - got;
    };
    auto taken = [&] { got = piece.size() - parser_.get().body().size; };
    c_.arm(c_.limits.body_idle, "request body stalled");
    while (got == 0 && !parser_.is_done()) {
      aim();
      auto [ec, n] = co_await bhttp::async_read_some(c_.stream, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      taken();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        c_.disarm();
        failed_ = true;
        co_return std::unexpected(c_.why(ec));
      }
    }
    boost::system::error_code ec;
    c_.stream.without_waiting([&] {
      while (got < piece.size() && !parser_.is_done()) {
        aim();
        ec = {};
        bhttp::read_some(c_.stream, buffer_, parser_, ec);
        taken();
        if (!ec || ec == bhttp::error::need_buffer) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
        break;  // nothing more is ready, or the read failed
      }
      if (ec == bhttp::error::need_buffer) ec = {};
    });
    c_.disarm();
    if (ec) {
      failed_ = true;
      co_return std::unexpected(c_.why(ec));
    }
    if (got == 0) co_return std::nullopt;  // the body ended without more data
    piece.resize(got);
    co_return piece;
  }

  // The whole body was read, so the connection can carry another request.
  bool complete() const { return !failed_ && parser_.is_done(); }
  void end() { live_ = false; }

 private:
  Conn& c_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool send_continue_;
  bool live_ = true;
  bool failed_ = false;
};

// Whether the peer has closed its half of the connection (its FIN arrived)
// while bytes it sent before still wait unread.
bool peer_half_closed(int fd) {
#if defined(__APPLE__)
  tcp_connection_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TSI_S_CLOSE_WAIT || info.tcpi_state == TSI_S_CLOSED;
#else
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE;
#endif
}

// Watches, without reading anything, whether the client of a request whose
// body is all in goes away while the handler runs: its connection ends (a
// peek finds the end, or fails), or, once bytes of its own wait unread (a
// next request, a TLS alert), its half of the connection is closed.
struct DepartureWatch {
  explicit DepartureWatch(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
  std::shared_ptr<ClientPresence> presence = std::make_shared<ClientPresence>();
};

asio::awaitable<void> watch_departure(std::shared_ptr<Conn> conn, std::shared_ptr<DepartureWatch> w) {
  auto& socket = conn->stream.lowest();
  while (!w->stopped) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (w->stopped) break;
    if (ec) {
      w->presence->left();
      break;
    }
    char probe = 0;
    const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      w->presence->left();
      break;
    }
    if (n < 0) continue;
    while (!w->stopped) {
      if (peer_half_closed(socket.native_handle())) {
        w->presence->left();
        break;
      }
      w->timer.expires_after(std::chrono::milliseconds(500));
      auto [tec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)tec;
    }
    break;
  }
}

// Runs a streamed route: the handler reads the body while it arrives. A body
// that is left unread (a refusal, a limit) ends the connection after the reply.
asio::awaitable<bool> serve_streamed(std::shared_ptr<Conn> conn, beast::flat_buffer& buffer,
                                     std::unique_ptr<bhttp::request_parser<bhttp::string_body>> parser,
                                     Request request, const Handler& handler, bool head, bool keep,
                                     bool watch) {
  Conn& c = *conn;
  bool complete = true;
  if (parser->is_done()) {
    // No body at all: nothing to read from the connection.
    parser.reset();
    request.stream = std::make_shared<EmptyBody>();
    std::shared_ptr<DepartureWatch> w;
    if (watch) {
      w = std::make_shared<DepartureWatch>(c.strand);
      request.presence = w->presence;
      asio::co_spawn(c.strand, watch_departure(conn, w), asio::detached);
    }
    Response response = co_await run_handler(handler, std::move(request));
    if (w) {
      // The watch runs on this strand: once stopped it touches the socket
      // no more, so the connection goes on without waiting for it to end.
      w->stopped = true;
      boost::system::error_code ec;
      c.stream.lowest().cancel(ec);
      w->timer.cancel();
      if (w->presence->has_left()) {
        LOG_DEBUG(kTarget, "{} left before its reply", c.peer.to_string());
        co_return false;
      }
    }
    if (!co_await write_response(c, std::move(response), head, keep)) co_return false;
  } else {
    auto body_parser = std::make_unique<bhttp::request_parser<bhttp::buffer_body>>(std::move(*parser));
    body_parser->body_limit(boost::none);
    parser.reset();
    auto expect = request.headers.get("Expect");
    const bool send_continue = expect && iequals(*expect, "100-continue");
    auto body = std::make_shared<StreamedBody>(c, buffer, *body_parser, send_continue);
    request.stream = body;
    Response response = co_await run_handler(handler, std::move(request));
    body->end();
    complete = body->complete();
    if (!complete) keep = false;
    if (!co_await write_response(c, std::move(response), head, keep)) co_return false;
  }
  if (!complete) {
    co_await linger(c, buffer);
    co_return false;
  }
  if (!keep) {
    co_await close_gracefully(c);
    co_return false;
  }
  co_return true;
}

// Runs a handler that waits long, reading the connection meanwhile: its end
// (or a failure) means that the client went away, which the handler learns
// through its presence. Bytes of a next request end the watch, and are not
// served: the connection closes after this reply.
asio::awaitable<void> serve_watched(std::shared_ptr<Conn> conn, Request request, const Handler& handler,
                                    bool head) {
  using namespace asio::experimental::awaitable_operators;
  Conn& c = *conn;
  auto presence = std::make_shared<ClientPresence>();
  request.presence = presence;
  auto watched = std::make_shared<ClientPresence>();  // the watch has ended
  auto answered = std::make_shared<bool>(false);       // on the strand, as the watch
  auto watch = [](std::shared_ptr<Conn> conn, std::shared_ptr<ClientPresence> presence,
                  std::shared_ptr<ClientPresence> watched, std::shared_ptr<bool> answered) -> asio::awaitable<void> {
    // The watch starts later than the handler; one that answered at once
    // needs no read.
    if (!*answered) {
      std::array<char, 512> scratch{};
      auto [ec, n] =
          co_await conn->stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec && ec != asio::error::operation_aborted) presence->left();
    }
    watched->left();
  };
  asio::co_spawn(c.strand, watch(conn, presence, watched, answered), asio::detached);
  Response response = co_await run_handler(handler, std::move(request));
  *answered = true;
  // A cancel reaches only a read that waits on the socket at that moment. The
  // watch's read may not be there yet, or may be between two socket reads of
  // the TLS layer, and would then wait for bytes the client never sends, with
  // the reply held back for good: cancel again until the watch has ended.
  asio::steady_timer pause(c.strand);
  while (!watched->has_left()) {
    boost::system::error_code ec;
    c.stream.lowest().cancel(ec);
    pause.expires_after(std::chrono::milliseconds(20));
    auto ended = watched->gone();
    auto paused = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(ended) || std::move(paused));
  }
  if (presence->has_left()) {
    LOG_DEBUG(kTarget, "{} left before its reply", c.peer.to_string());
    co_return;
  }
  if (!co_await write_response(c, std::move(response), head, false)) co_return;
  co_await close_gracefully(c);
}

}  // namespace

asio::awaitable<std::optional<Handover>> serve_http1(std::shared_ptr<Conn> conn, beast::flat_buffer buffer) {
  Conn& c = *conn;
  for (bool first = true;; first = false) {
    if (!first) {
      c.arm(c.limits.idle, "idle for too long");
      c.idle(true);
      // A connection kept alive between requests holds no read buffer.
      if (buffer.size() == 0) buffer.shrink_to_fit();
    }
    auto parser = std::make_unique<bhttp::request_parser<bhttp::string_body>>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(c.stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    if (ec == bhttp::error::header_limit) {
      c.disarm();
      c.idle(false);
      LOG_DEBUG(kTarget, "request head from {} is larger than {} bytes", c.peer.to_string(), kHeaderLimit);
      parser.reset();
      if (co_await write_response(c, reply(431, "text/plain; charset=utf-8", "Request header fields too large"),
                                  false, false))
        co_await linger(c, buffer);
      co_return std::nullopt;
    }
    if (ec) {
      bool clean = !c.kicked() && buffer.size() == 0 &&
                   (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                    ec == asio::ssl::error::stream_truncated);
      if (!clean) LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(ec));
      co_return std::nullopt;
    }
    c.disarm();
    c.idle(false);
    if (first) c.proven();

    Request request = head_of(parser->get(), c.peer);
    if (auto cl = parser->content_length()) request.content_length = *cl;
    const bool head = request.is_head();
    bool keep = parser->keep_alive();
    const bool body_pending = !parser->is_done();

    auto outcome = c.router->route_head(request, parser->upgrade());
    if (auto* hand_off = std::get_if<Router::HandOff>(&outcome)) {
      auto up = std::make_shared<Upgrade>(Upgrade{std::move(c.stream), std::move(buffer), parser->release(), c.peer});
      co_return Handover{hand_off->to, std::move(up)};
    }
    if (auto* answer = std::get_if<Router::Answer>(&outcome)) {
      if (body_pending) keep = false;
      if (!co_await write_response(c, std::move(answer->response), head, keep)) co_return std::nullopt;
      if (body_pending) {
        co_await linger(c, buffer);
        co_return std::nullopt;
      }
      if (!keep) {
        co_await close_gracefully(c);
        co_return std::nullopt;
      }
      continue;
    }
    auto& dispatch = std::get<Router::Dispatch>(outcome);
    if (dispatch.streamed) {
      if (!co_await serve_streamed(conn, buffer, std::move(parser), std::move(request), dispatch.handler, head, keep,
                                   dispatch.watches_client))
        co_return std::nullopt;
      continue;
    }
    if (body_pending) {
      if (request.content_length && *request.content_length > dispatch.body_limit) {
        (void)co_await write_response(c, reply(413, "text/plain; charset=utf-8", "Request body too large"), head,
                                      false);
        co_await linger(c, buffer);
        co_return std::nullopt;
      }
      auto expect = request.headers.get("Expect");
      if (expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return std::nullopt;
      }
      parser->body_limit(dispatch.body_limit);
      // Read piece by piece so that a client that stops sending in the
      // middle of its body is closed rather than held.
      boost::system::error_code bec;
      while (!bec && !parser->is_done()) {
        c.arm(c.limits.body_idle, "request body stalled");
        auto [rec, rn] = co_await bhttp::async_read_some(c.stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
        c.disarm();
        bec = rec;
      }
      if (bec == bhttp::error::body_limit) {
        (void)co_await write_response(c, reply(413, "text/plain; charset=utf-8", "Request body too large"), head,
                                      false);
        co_await linger(c, buffer);
        co_return std::nullopt;
      }
      if (bec) {
        LOG_DEBUG(kTarget, "connection with {} ended: {}", c.peer.to_string(), c.why(bec));
        co_return std::nullopt;
      }
    }
    request.body = std::move(parser->get().body());
    parser.reset();
    if (dispatch.watches_client) {
      co_await serve_watched(conn, std::move(request), dispatch.handler, head);
      co_return std::nullopt;
    }
    Response response = co_await run_handler(dispatch.handler, std::move(request));
    if (!co_await write_response(c, std::move(response), head, keep)) co_return std::nullopt;
    if (!keep) {
      co_await close_gracefully(c);
      co_return std::nullopt;
    }
  }
}

}  // namespace http::detail
