#include "server/http/socketio/serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "server/http/socketio/session.hpp"
#include "server/logging/logging.hpp"

namespace http::socketio {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr char kTarget[] = "vantrel_core::http::socketio";

struct Query {
  std::string eio, transport, sid;
  bool has_sid = false;
};

Query read_query(std::string_view target) {
  Query q;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return q;
  for (auto param : url->params()) {
    if (param.key == "EIO") q.eio = param.value;
    else if (param.key == "transport") q.transport = param.value;
    else if (param.key == "sid") {
      q.sid = param.value;
      q.has_sid = true;
    }
  }
  return q;
}

// The Engine.IO refusals of an HTTP request, with their codes.
enum class Refusal { transport_unknown = 0, session_unknown = 1, bad_method = 2, bad_request = 3,
                     forbidden = 4, protocol = 5 };

std::string_view refusal_text(Refusal r) {
  switch (r) {
    case Refusal::transport_unknown: return "Transport unknown";
    case Refusal::session_unknown: return "Session ID unknown";
    case Refusal::bad_method: return "Bad handshake method";
    case Refusal::bad_request: return "Bad request";
    case Refusal::forbidden: return "Forbidden";
    case Refusal::protocol: return "Unsupported protocol version";
  }
  return "Bad request";
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, bhttp::response<bhttp::string_body> res,
                                     bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, as_tuple(use_awaitable));
  co_return !ec && keep_alive;
}

template <class Stream>
asio::awaitable<bool> refuse(Stream& stream, unsigned version, Refusal r, bool keep_alive) {
  bhttp::response<bhttp::string_body> res(
      r == Refusal::forbidden ? bhttp::status::forbidden : bhttp::status::bad_request, version);
  json::Value v = json::Value::object();
  v["code"] = static_cast<int>(r);
  v["message"] = refusal_text(r);
  res.set(bhttp::field::content_type, "application/json");
  res.body() = json::to_compact(v);
  return write_response(stream, std::move(res), keep_alive);
}

template <class Stream>
asio::awaitable<bool> text_reply(Stream& stream, unsigned version, std::string body,
                                 std::string_view type, bool keep_alive) {
  bhttp::response<bhttp::string_body> res(bhttp::status::ok, version);
  res.set(bhttp::field::content_type, type);
  res.body() = std::move(body);
  return write_response(stream, std::move(res), keep_alive);
}

template <class Stream>
void no_time_limit(Stream& stream) {
  beast::get_lowest_layer(stream).expires_never();
}

// The outgoing packets of a session when they are flushed; a session closed
// with nothing left to say sends the close packet.
std::vector<std::string> flush_locked(SessionState& s) {
  auto out = take_outbox_locked(s);
  if (out.empty() && s.closed) out.push_back(encode_engine(EngineType::close));
  if (out.empty()) out.push_back(encode_engine(EngineType::noop));
  return out;
}

template <class Stream>
asio::awaitable<bool> poll_get(std::shared_ptr<SessionState> s, Stream& stream, unsigned version,
                               bool keep_alive) {
  bool overlap = false;
  {
    std::lock_guard lock(s->mutex);
    overlap = s->poll_waiting;
    if (!overlap) s->poll_waiting = true;
  }
  if (overlap) {
    close_session(s, "transport error");
    co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
  }
  no_time_limit(stream);
  auto ready = [](const SessionState& st) {
    return !st.outbox.empty() || st.closed || st.probing || st.transport != Transport::polling;
  };
  co_await wait_until(s, ready);
  std::vector<std::string> packets;
  bool close_now = false;
  {
    std::lock_guard lock(s->mutex);
    s->poll_waiting = false;
    packets = flush_locked(*s);
    close_now = s->close_after_flush && !s->closed;
  }
  auto body = encode_payload(s->protocol, packets);
  bool keep = co_await text_reply(stream, version, std::move(body), "text/plain; charset=UTF-8",
                                  keep_alive);
  if (close_now) close_session(s, "server namespace disconnect");
  co_return keep;
}

template <class Stream>
asio::awaitable<bool> poll_post(std::shared_ptr<SessionState> s, const Options& o, Stream& stream,
                                beast::flat_buffer& buffer,
                                bhttp::request_parser<bhttp::empty_body>& header) {
  const unsigned version = header.get().version();
  const bool keep_alive = header.get().keep_alive();
  if (header.get()[bhttp::field::content_type].starts_with("application/octet-stream")) {
    // A binary payload: nothing in this system sends binary data.
    close_session(s, "parse error");
    co_return co_await refuse(stream, version, Refusal::bad_request, false);
  }
  std::size_t limit = 0;
  {
    std::lock_guard lock(s->mutex);
    limit = payload_limit(*s, o);
  }
  // The parser checks a declared length against its limit only while it
  // reads the head, which was read without one: check it here.
  const auto declared = header.content_length();
  boost::system::error_code ec;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  if (declared && *declared > limit) {
    ec = bhttp::error::body_limit;
  } else {
    parser.emplace(std::move(header));
    parser->body_limit(limit);
    auto [read_ec, n] = co_await bhttp::async_read(stream, buffer, *parser, as_tuple(use_awaitable));
    ec = read_ec;
    if (!ec && parser->get().body().size() > limit) ec = bhttp::error::body_limit;
  }
  if (ec == bhttp::error::body_limit) {
    LOG_DEBUG(kTarget, "closing session {}: payload too large", s->sid);
    close_session(s, "transport error");
    bhttp::response<bhttp::string_body> res(bhttp::status::payload_too_large, version);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = "Payload Too Large";
    co_return co_await write_response(stream, std::move(res), false);
  }
  if (ec) {
    close_session(s, "transport error");
    co_return false;
  }
  auto packets = decode_payload(s->protocol, parser->get().body());
  if (!packets) {
    LOG_DEBUG(kTarget, "closing session {}: {}", s->sid, packets.error().message());
    close_session(s, "parse error");
    co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
  }
  for (const auto& p : *packets) {
    if (p.type == EngineType::upgrade) {
      close_session(s, "parse error");
      co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
    }
    if (!receive(s, p))
      co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
  }
  co_return co_await text_reply(stream, version, "ok", "text/html", keep_alive);
}

template <class WebSocket>
asio::awaitable<void> ws_reader(std::shared_ptr<SessionState> s, Options o, WebSocket& ws) {
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) co_return;
      ws.read_message_max(payload_limit(*s, o));
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec) {
      close_session(s, ec == websocket::error::closed ? "transport close" : "transport error");
      co_return;
    }
    if (!ws.got_text()) {
      LOG_DEBUG(kTarget, "closing session {}: binary message", s->sid);
      close_session(s, "parse error");
      co_return;
    }
    auto text = beast::buffers_to_string(buffer.data());
    bool upgraded = false;
    {
      std::lock_guard lock(s->mutex);
      upgraded = s->upgraded_from_polling;
    }
    if (upgraded && text == "6") {
      LOG_DEBUG(kTarget, "dropped a NOOP a client sent over its WebSocket");
      continue;
    }
    auto packet = decode_engine(text);
    if (!packet) {
      LOG_DEBUG(kTarget, "closing session {}: {}", s->sid, packet.error().message());
      close_session(s, "parse error");
      co_return;
    }
    if (!receive(s, *packet)) co_return;
  }
}

template <class WebSocket>
asio::awaitable<void> ws_writer(std::shared_ptr<SessionState> s, WebSocket& ws) {
  auto ready = [](const SessionState& st) { return !st.outbox.empty() || st.closed; };
  for (;;) {
    co_await wait_until(s, ready);
    std::vector<std::string> packets;
    bool closed = false, close_now = false;
    {
      std::lock_guard lock(s->mutex);
      packets = take_outbox_locked(*s);
      closed = s->closed;
      close_now = s->close_after_flush && !s->closed;
    }
    for (auto& p : packets) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(p), as_tuple(use_awaitable));
      if (ec) {
        close_session(s, "transport error");
        co_return;
      }
    }
    if (close_now) {
      close_session(s, "server namespace disconnect");
      closed = true;
    }
    if (closed) {
      auto [ec] = co_await ws.async_close(websocket::close_code::normal, as_tuple(use_awaitable));
      (void)ec;
      co_return;
    }
  }
}

template <class WebSocket>
asio::awaitable<void> run_websocket(std::shared_ptr<SessionState> s, Options o, WebSocket& ws) {
  using namespace asio::experimental::awaitable_operators;
  auto reader = ws_reader(s, o, ws);
  auto writer = ws_writer(s, ws);
  co_await (std::move(reader) || std::move(writer));
  close_session(s, "transport close");
}

// The WebSocket of a polling session: the probe, then the switch.
template <class WebSocket>
asio::awaitable<bool> upgrade(std::shared_ptr<SessionState> s, Options o, WebSocket& ws) {
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) co_return false;
      ws.read_message_max(payload_limit(*s, o));
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
    if (ec || !ws.got_text()) co_return false;
    auto text = beast::buffers_to_string(buffer.data());
    if (text == "2probe") {
      {
        std::lock_guard lock(s->mutex);
        s->probing = true;
        s->notify(s->changed);
      }
      ws.text(true);
      auto reply = encode_engine(EngineType::pong, "probe");
      auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), as_tuple(use_awaitable));
      if (wec) co_return false;
    } else if (text == "5") {
      std::lock_guard lock(s->mutex);
      if (s->closed) co_return false;
      s->transport = Transport::websocket;
      s->upgraded_from_polling = true;
      s->probing = false;
      s->notify(s->changed);
      co_return true;
    } else if (text == "6") {
      LOG_DEBUG(kTarget, "dropped a NOOP a client sent over its WebSocket");
    } else {
      co_return false;
    }
  }
}

template <class Stream>
asio::awaitable<bool> serve_websocket(std::shared_ptr<SessionState> s, const Options& o,
                                      Stream& stream,
                                      const bhttp::request<bhttp::empty_body>& req,
                                      bool from_polling) {
  no_time_limit(stream);
  websocket::stream<Stream&> ws(stream);
  websocket::stream_base::timeout limits{std::chrono::seconds(10), websocket::stream_base::none(),
                                         false};
  ws.set_option(limits);
  auto [ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (ec) {
    if (!from_polling) close_session(s, "transport error");
    co_return false;
  }
  if (from_polling) {
    bool switched = co_await upgrade(s, o, ws);
    if (!switched) {
      std::lock_guard lock(s->mutex);
      s->probing = false;
      s->notify(s->changed);
      co_return false;
    }
  }
  co_await run_websocket(s, o, ws);
  co_return false;
}

}  // namespace

bool is_socketio_path(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  return path == "/socket.io" || path.starts_with("/socket.io/");
}

template <class Stream>
asio::awaitable<bool> serve(Server& server, Stream& stream, beast::flat_buffer& buffer,
                            bhttp::request_parser<bhttp::empty_body>& header, std::string peer) {
  const auto& engine = server.engine();
  const Options& o = engine->options;
  auto& req = header.get();
  const unsigned version = req.version();
  // A body that is not read leaves the connection out of step: close it.
  const bool has_body = !header.is_done();
  const bool keep_alive = req.keep_alive() && !has_body;
  const auto target = std::string(req.target());
  const Query q = read_query(target);
  const bool is_ws = websocket::is_upgrade(req);

  int protocol = 0;
  if (q.eio == "4") protocol = 4;
  else if (q.eio == "3") protocol = 3;
  if (protocol == 0) co_return co_await refuse(stream, version, Refusal::protocol, keep_alive);
  if (q.transport != "polling" && q.transport != "websocket")
    co_return co_await refuse(stream, version, Refusal::transport_unknown, keep_alive);

  if (!q.has_sid) {
    if (req.method() != bhttp::verb::get)
      co_return co_await refuse(stream, version, Refusal::bad_method, keep_alive);
    if ((q.transport == "websocket") != is_ws)
      co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
    HandshakeRequest hs{target, std::string(req[bhttp::field::cookie]), peer};
    auto transport = is_ws ? Transport::websocket : Transport::polling;
    auto s = open_session(engine, protocol, transport, std::move(hs));
    if (!s) {
      LOG_DEBUG(kTarget, "refused a session: too many sessions that have not joined");
      co_return co_await refuse(stream, version, Refusal::forbidden, keep_alive);
    }
    LOG_DEBUG(kTarget, "session {} opened (protocol {}, {})", s->sid, protocol, q.transport);
    if (is_ws) co_return co_await serve_websocket(s, o, stream, req, false);
    std::vector<std::string> packets;
    {
      std::lock_guard lock(s->mutex);
      packets = take_outbox_locked(*s);
    }
    co_return co_await text_reply(stream, version, encode_payload(protocol, packets),
                                  "text/plain; charset=UTF-8", keep_alive);
  }

  auto s = find_session(*engine, q.sid);
  if (!s) co_return co_await refuse(stream, version, Refusal::session_unknown, keep_alive);
  Transport transport;
  bool probing = false;
  {
    std::lock_guard lock(s->mutex);
    transport = s->transport;
    probing = s->probing;
  }
  if (s->protocol != protocol)
    co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);

  if (is_ws) {
    if (q.transport != "websocket" || transport != Transport::polling || probing)
      co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
    co_return co_await serve_websocket(s, o, stream, req, true);
  }
  if (q.transport != "polling" || transport != Transport::polling)
    co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
  if (req.method() == bhttp::verb::get) co_return co_await poll_get(s, stream, version, keep_alive);
  if (req.method() == bhttp::verb::post) co_return co_await poll_post(s, o, stream, buffer, header);
  co_return co_await refuse(stream, version, Refusal::bad_request, keep_alive);
}

template asio::awaitable<bool> serve(Server&, beast::tcp_stream&, beast::flat_buffer&,
                                     bhttp::request_parser<bhttp::empty_body>&, std::string);
template asio::awaitable<bool> serve(Server&, beast::ssl_stream<beast::tcp_stream>&,
                                     beast::flat_buffer&,
                                     bhttp::request_parser<bhttp::empty_body>&, std::string);

}  // namespace http::socketio
