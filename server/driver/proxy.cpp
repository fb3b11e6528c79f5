/*
 * Stands between the apps and the driver program on loopback: plain requests enter through
 * forward, connections handed over for an upgrade through tunnel, and slot() binds both. Each
 * first runs check, which sorts the path, authenticates the device where the path needs one,
 * confirms that the driver owns its port and fills a Go with what to send. forward then lets
 * exchange send the request and streams the reply back through UpstreamBody, which can return the
 * connection to the pool. tunnel opens its own connection and, after a 101, joins the two streams
 * with two pumps.
 */
#include "server/driver/proxy.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "server/driver/idle_pool.hpp"
#include "server/driver/supervisor.hpp"
#include "server/http/body.hpp"
#include "server/http/presence.hpp"
#include "server/http/upgrade.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/auth.hpp"
#include "server/pairing/service.hpp"
#include "server/runtime/runtime.hpp"

namespace driver::proxy {

namespace proxy_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kProxyLog = "vantrel_core::http::proxy";
constexpr auto kPoolIdleLimit = std::chrono::seconds(90);
constexpr int kKeepAliveIdleSeconds = 90;
// Each call of UpstreamBody::next allocates this much, so it bounds the memory one reply holds per
// piece.
constexpr std::size_t kReplyPiece = 64 * 1024;
constexpr std::size_t kRelayBuffer = 8192;
// A reply other than 101 to an upgrade is passed on whole: a refusal.
constexpr std::size_t kRefusalLimit = 1024 * 1024;

// Headers that concern one connection only and must not cross the proxy. "upgrade" is not in the
// list because a real upgrade has to carry it on; upstream_headers decides about it.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "connection", "keep-alive", "proxy-connection", "proxy-authenticate",
    "proxy-authorization", "te", "trailer", "transfer-encoding"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && http::iequals(text.substr(0, prefix.size()), prefix);
}

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop)
    if (http::iequals(name, h)) return true;
  return false;
}

// Visible ASCII and tab only: the values whose tokens are read.
bool plain_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every piece of the plain Connection values, trimmed and lower-cased.
std::vector<std::string> connection_pieces(const http::Headers& headers) {
  std::vector<std::string> out;
  for (auto value : headers.all("connection")) {
    // One odd byte discards the whole value, not just its piece, so no token is read from it.
    if (!plain_value(value)) continue;
    for (;;) {
      const auto comma = value.find(',');
      auto piece = trim(value.substr(0, comma));
      std::string lower(piece);
      for (char& c : lower) c = ascii_lower(c);
      out.push_back(std::move(lower));
      // The last piece has no comma after it. "close, X-Foo" gives "close" and then "x-foo";
      // "a,,b" also gives an empty piece, which the callers must bear with.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Looser than plain_value: bytes from 0x80 up pass, so UTF-8 text is not refused.
bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

std::vector<auth::HeaderLine> header_lines(const http::Headers& headers) {
  std::vector<auth::HeaderLine> lines;
  lines.reserve(headers.fields().size());
  for (const auto& f : headers.fields()) lines.push_back({f.name, f.value});
  return lines;
}

void tune(tcp::socket& socket) {
  boost::system::error_code ec;
  // Errors are ignored here and below: the options only tune the connection, which works without
  // them. Without Nagle's delay, small pieces of a stream go out at once.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  const int idle = kKeepAliveIdleSeconds;
#if defined(__APPLE__)
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#else
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
}

// A pooled connection that the driver closed, or that holds bytes nobody
// asked for, is not used again.
bool still_quiet(tcp::socket& socket) {
  char probe = 0;
  // Peeks without waiting and without taking the byte. A result of 0 means the driver closed, 1
  // means unexpected bytes are there; only "would block" shows an open, empty connection.
  const auto n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

template <class Fields>
http::Headers headers_of(const Fields& fields) {
  http::Headers out;
  for (const auto& f : fields) out.add(std::string(f.name_string()), std::string(f.value()));
  return out;
}

std::string error_text(const boost::system::error_code& ec) { return ec.message(); }

}  // namespace proxy_detail

// What check hands on to forward and tunnel. It is complete only when check gave no refusal.
struct Proxy::Go {
  std::uint16_t port = 0;
  http::Headers headers;
  std::string target;  // path and query
  bool upgrade = false;
};

Target split_target(std::string_view target) {
  Target t;
  if (!target.empty() && target.front() == '/') {
    t.path_and_query = std::string(target);
  } else if (const auto scheme = target.find("://");
             scheme != std::string_view::npos && scheme > 0 && target.find_first_of("/?#") > scheme) {
    auto rest = target.substr(scheme + 3);
    const auto end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    t.path_and_query = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  } else {
    return t;
  }
  t.path = t.path_and_query.substr(0, t.path_and_query.find('?'));
  return t;
}

// Expects a path without its query. The slash in the prefixes is the boundary: "/api/x" is api
// while "/apiary" is none, and only the exact "/" is open.
PathClass classify(std::string_view path) {
  if (path == "/") return PathClass::open;
  if (path == "/api" || path.starts_with("/api/")) return PathClass::api;
  if (path == "/socket.io" || path.starts_with("/socket.io/")) return PathClass::socket;
  return PathClass::none;
}

// Needs both halves: an "upgrade" token in Connection and an Upgrade header. One alone leaves the
// request a plain one.
bool is_upgrade(const http::Headers& headers) {
  bool asked = false;
  for (const auto& piece : proxy_detail::connection_pieces(headers))
    if (piece == "upgrade") asked = true;
  return asked && headers.get("upgrade").has_value();
}

void strip_hop_by_hop(http::Headers& headers) {
  for (auto name : proxy_detail::kHopByHop) headers.remove(name);
}

// Works on bytes and keeps only ASCII letters and digits, so the result fits in a header whatever
// the text holds: "Ann B" becomes "Ann%20B", and "é" in UTF-8 becomes "%C3%A9".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Copies what may pass from the app's headers, then sets the proxy's own. The order matters: the
// app's fields are filtered first, so the values set at the end are the only ones under those
// names. A null device, as on the open path, adds no device headers.
http::Headers upstream_headers(const http::Headers& headers, bool upgrade, const state::Device* device,
                               std::string_view key, const http::PeerAddress& peer, bool https) {
  using namespace proxy_detail;
  std::vector<std::string> tokens;
  // A header named in Connection belongs to that connection too: with "Connection: keep-alive,
  // X-Trace" the X-Trace field is dropped below. "upgrade" is left out of the tokens, or the
  // Upgrade header would be dropped with them.
  for (auto& piece : connection_pieces(headers))
    if (piece != "upgrade" && !piece.empty()) tokens.push_back(std::move(piece));
  http::Headers out;
  for (const auto& f : headers.fields()) {
    if (is_hop_by_hop(f.name)) continue;
    bool named = false;
    for (const auto& t : tokens)
      if (http::iequals(f.name, t)) named = true;
    if (named) continue;
    // The identity headers are the proxy's alone: whatever the app sent
    // under these names never reaches the driver.
    if (starts_with_nocase(f.name, "x-vantrel-") || starts_with_nocase(f.name, "x-forwarded-")) continue;
    if (!upgrade && http::iequals(f.name, "upgrade")) continue;
    out.add(f.name, f.value);
  }
  // The app's own Connection header was dropped as hop-by-hop, so an upgrade needs a new one,
  // naming nothing but the upgrade.
  if (upgrade) out.set("connection", "upgrade");
  out.set("x-vantrel-core-key", std::string(key));
  if (device) {
    // An id with control characters could break the header line, so it is left out; the name is
    // always sent, since encoding makes it fit.
    if (!has_control(device->device_id)) out.set("x-vantrel-device-id", device->device_id);
    out.set("x-vantrel-device-name", percent_encode(device->device_name));
  }
  out.set("x-forwarded-for", peer.ip_text());
  out.set("x-forwarded-proto", https ? "https" : "http");
  return out;
}

http::Response unavailable() { return http::json_reply(503, R"({"error":"machine driver unavailable"})"); }

Proxy::Proxy(std::shared_ptr<const pairing::PairingService> pairing, DriverLink link, bool https,
             OwnerCheck owner_check)
    : pairing_(std::move(pairing)),
      link_(std::move(link)),
      https_(https),
      owner_check_(std::move(owner_check)),
      pool_(std::make_shared<IdlePool>(proxy_detail::kPoolIdleLimit)) {
  if (!owner_check_)
    owner_check_ = [](std::uint16_t port, std::int64_t process) {
      // A process id of 0 or below is refused without a look at the port.
      return process > 0 && port_held_by_group(port, static_cast<pid_t>(process));
    };
}

Proxy::~Proxy() = default;

// Only a yes is remembered, for one driver run: a new run number makes the check happen again, and
// after a no each request looks anew. Requests that arrive together may each do the look; they
// then store the same run.
boost::asio::awaitable<bool> Proxy::port_is_drivers(const DriverStatus& status) {
  {
    // The lock ends with this block because a std::mutex must not be held across co_await: the
    // coroutine may resume on another thread.
    std::lock_guard lock(owned_mutex_);
    if (owned_run_ == status.run) co_return true;
  }
  // The key and the apps' tokens go to this port: once per driver run it is
  // made sure that the listener there is the driver's own, not a process
  // that took the port after the driver left it.
  auto look = [check = owner_check_, port = status.port, process = status.process] { return check(port, process); };
  // The check is blocking work, so it runs away from the tasks' threads. The closure has its own
  // copies of the check, the port and the process.
  const bool owned = co_await rt::spawn_blocking(std::move(look));
  if (!owned) {
    LOG_WARN(proxy_detail::kProxyLog, "port {} is held by a process other than the machine driver", status.port);
    co_return false;
  }
  std::lock_guard lock(owned_mutex_);
  owned_run_ = status.run;
  co_return true;
}

// Gives a response when the request must be refused, and nothing when go is ready. The refusals
// come in a fixed order: 404 for an unknown path, 401 without a device, 503 without a driver, 400
// for a target that does not parse. An app without a valid token therefore learns nothing about
// the driver's state.
boost::asio::awaitable<std::optional<http::Response>> Proxy::check(const std::string& target,
                                                                   const http::Headers& headers,
                                                                   const http::PeerAddress& peer, Go& go) {
  using namespace proxy_detail;
  const Target t = split_target(target);
  const PathClass kind = classify(t.path);
  if (kind == PathClass::none) co_return http::empty_reply(404);
  std::optional<state::Device> device;
  if (kind != PathClass::open) {
    const auto lines = header_lines(headers);
    auto token = kind == PathClass::api ? auth::request_token(lines) : auth::socket_token(target, lines);
    // Without a pairing service no device is found, so the api and socket paths are answered with
    // 401.
    if (token && pairing_) device = pairing_->authenticate(*token);
    if (!device) co_return http::unauthorized();
  }
  // One copy of the status serves the whole check, so the port that is used and the run that is
  // confirmed belong together.
  const DriverStatus status = link_.status();
  const auto port = status.up_port();
  if (!port) co_return unavailable();
  // Has to come before the headers are built and sent, as they carry the key.
  if (!co_await port_is_drivers(status)) co_return unavailable();
  go.port = *port;
  go.upgrade = is_upgrade(headers);
  go.headers = upstream_headers(headers, go.upgrade, device ? &*device : nullptr, link_.key(), peer, https_);
  if (!boost::urls::parse_origin_form(t.path_and_query)) co_return http::empty_reply(400);
  go.target = t.path_and_query;
  co_return std::nullopt;
}

namespace proxy_detail {

using Pool = IdlePool;

// The driver's reply body as it arrives; the connection goes back to the
// pool once the reply was read whole and the driver keeps it open, and is
// closed when the body is dropped before (the app went away).
class UpstreamBody final : public http::BodySource {
 public:
  UpstreamBody(tcp::socket socket, beast::flat_buffer buffer,
               std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser, std::shared_ptr<Pool> pool,
               std::uint16_t port)
      : socket_(std::move(socket)),
        buffer_(std::move(buffer)),
        parser_(std::move(parser)),
        pool_(std::move(pool)),
        port_(port) {}

  // Gives the next piece, an empty optional at the end, or an error. The last bytes and the end
  // come from separate calls, so the connection is returned only when the reader asks once more
  // after the last piece. Calls after the end give the end again, and calls after a failure give
  // an error again.
  asio::awaitable<http::Piece> next() override {
    if (failed_) co_return std::unexpected(std::string("the driver's reply was cut off"));
    std::string piece(kReplyPiece, '\0');
    std::size_t got = 0;
    // A read can consume only chunk framing and yield no body bytes. Returning then would look
    // like the end, so the loop goes on until there are bytes or the message is done.
    while (got == 0 && !parser_->is_done()) {
      parser_->get().body().data = piece.data();
      parser_->get().body().size = piece.size();
      auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      // The parser lowers size by what it filled in: with 65536 offered and 61440 left over, 4096
      // bytes arrived.
      got = piece.size() - parser_->get().body().size;
      // Says only that the piece is full and more body may follow, which is no failure.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        co_return std::unexpected(error_text(ec));
      }
    }
    if (got == 0) {
      finish();
      co_return std::nullopt;
    }
    piece.resize(got);
    co_return piece;
  }

 private:
  void finish() {
    // The socket is moved away below, so a second call must not reach that line.
    if (returned_) return;
    returned_ = true;
    // A connection that the driver will close, or that is closed already, is not pooled; it closes
    // with this object.
    if (parser_->is_done() && parser_->keep_alive() && socket_.is_open()) pool_->give(port_, std::move(socket_));
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::shared_ptr<Pool> pool_;
  std::uint16_t port_;
  bool failed_ = false;
  bool returned_ = false;
};

struct Exchange {
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser;
};

// Sends the request (head and body) on one connection and reads the reply's
// head, past any interim 1xx reply.
// What an app that goes away while the driver is asked can close: the
// connection to the driver that is in use, until its reply's head is in.
struct AbortSlot {
  // Not owned: it points at a socket inside exchange, so it has to be replaced or cleared before
  // anything closes through it after that socket is gone.
  tcp::socket* socket = nullptr;
  bool done = false;
  bool aborted = false;
};

// Closes the connection in use when the app goes away before the reply's
// head; ends with the request (its presence goes) otherwise. Runs on the
// request's strand.
asio::awaitable<void> guard(rt::watch::Receiver<bool> gone, std::shared_ptr<AbortSlot> slot) {
  auto left = co_await gone.wait_for([](const bool& g) { return g; });
  // The reply's head may have come in during the wait. The socket then belongs to the reply and
  // must be left alone.
  if (!left || slot->done) co_return;
  // Set even when no socket is in use yet; exchange looks at it before it connects.
  slot->aborted = true;
  if (slot->socket) {
    boost::system::error_code ignored;
    slot->socket->close(ignored);
  }
}

// Runs at most two passes: only the first may use pooled connections, and every repeat requires a
// reused one. go and request are held by reference, so the caller must keep both until this ends.
// On success the socket, the bytes read past the head and the parser move out together, since the
// body is read on with all three.
asio::awaitable<std::expected<Exchange, std::string>> exchange(std::shared_ptr<Pool> pool, const Proxy::Go& go,
                                                               const http::Request& request,
                                                               std::shared_ptr<AbortSlot> abort) {
  auto ex = co_await asio::this_coro::executor;
  bhttp::request<bhttp::buffer_body> out;
  out.method_string(request.method);
  out.target(go.target);
  out.version(11);
  for (const auto& f : go.headers.fields()) out.insert(f.name, f.value);
  if (out.find(bhttp::field::host) == out.end()) out.set(bhttp::field::host, "127.0.0.1:" + std::to_string(go.port));
  // The body keeps the app's length; without one it goes chunked, when
  // there is a body at all (its first piece tells).
  std::optional<std::string> first;
  bool body = false;
  const bool sized = out.find(bhttp::field::content_length) != out.end();
  if (sized) {
    // A length of 0 means no body. When the header is there but no length was parsed, a body is
    // assumed.
    body = request.content_length.value_or(1) > 0;
  } else if (request.stream) {
    auto piece = co_await request.stream->next();
    if (!piece) co_return std::unexpected("the app's request body was cut off: " + piece.error());
    if (*piece) {
      // The piece used to find out whether there is a body cannot be put back into the stream, so
      // it is kept and sent first, and sent again on a repeat.
      first = std::move(**piece);
      body = true;
      out.chunked(true);
    }
  } else if (!request.body.empty()) {
    body = true;
    out.set(bhttp::field::content_length, std::to_string(request.body.size()));
  }
  // Decides whether a stale connection may be retried after the body was sent. It holds with no
  // body or with one kept in the request; a streamed body starts as not in hand, because its
  // pieces are gone once taken.
  bool whole_body_in_hand = !body || (!request.stream && !request.body.empty());
  if (!request.stream && !request.body.empty()) first = request.body;

  for (int attempt = 0;; ++attempt) {
    std::optional<tcp::socket> pooled = attempt == 0 ? pool->take(go.port) : std::nullopt;
    while (pooled && !still_quiet(*pooled)) pooled = pool->take(go.port);
    const bool reused = pooled.has_value();
    tcp::socket socket = reused ? std::move(*pooled) : tcp::socket(ex);
    // The guard may have run before there was a socket to close, for example while the first body
    // piece was awaited.
    if (abort->aborted) co_return std::unexpected(std::string("the app went away"));
    // Registered before the connect, so that the guard can end that wait too. On a second pass it
    // replaces the pointer to the first pass's socket before the next co_await.
    abort->socket = &socket;
    if (!reused) {
      const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), go.port);
      auto [cec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
      if (cec) co_return std::unexpected(error_text(cec));
      tune(socket);
    }
    // Reset on each pass, since an earlier one left its last piece here. No data with more set
    // tells the serializer that a body follows the head.
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = body;
    // A serializer remembers how far it got, so each pass needs a new one to start again from the
    // head.
    bhttp::request_serializer<bhttp::buffer_body> sr{out};
    auto [hec, hn] = co_await bhttp::async_write_header(socket, sr, asio::as_tuple(asio::use_awaitable));
    // A reused connection that the driver closed meanwhile: the request
    // goes again on a new one, as nothing of it was taken.
    if (hec && reused) continue;
    if (hec) co_return std::unexpected(error_text(hec));
    bool consumed = false;  // pieces of the body taken beyond the first
    if (body) {
      auto send = [&](std::string_view bytes, bool more) -> asio::awaitable<boost::system::error_code> {
        out.body().data = const_cast<char*>(bytes.data());
        out.body().size = bytes.size();
        out.body().more = more;
        auto [ec, n] = co_await bhttp::async_write(socket, sr, asio::as_tuple(asio::use_awaitable));
        // The serializer reports this when it has used up the piece and expects another; it is the
        // normal result while more is true.
        if (ec == bhttp::error::need_buffer) ec = {};
        co_return ec;
      };
      if (first) {
        auto ec = co_await send(*first, true);
        // Still repeatable: first is kept, and nothing beyond it has been taken from the stream.
        if (ec && reused) continue;
        if (ec) co_return std::unexpected(error_text(ec));
      }
      if (request.stream) {
        for (;;) {
          auto piece = co_await request.stream->next();
          if (!piece) co_return std::unexpected("the app's request body was cut off: " + piece.error());
          if (!*piece) break;
          consumed = true;
          auto ec = co_await send(**piece, true);
          // No repeat here even on a reused connection, because the pieces already taken from the
          // stream are lost.
          if (ec) co_return std::unexpected(error_text(ec));
        }
      }
      // Ends the body: with chunked coding this writes the last chunk, with a fixed length it adds
      // no bytes.
      auto ec = co_await send({}, false);
      if (ec) co_return std::unexpected(error_text(ec));
      // Nothing came after the first piece, so what is kept is the whole body and a repeat is
      // possible after all.
      if (!consumed && request.stream) whole_body_in_hand = true;
    }
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads one message, so each interim reply takes a new one. The buffer stays, as it
      // may already hold the start of the next head.
      auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
      // The body is passed on piece by piece and not collected, so its size needs no bound here.
      parser->body_limit(boost::none);
      // The reply to HEAD may announce a length but has no body; without this the parser would
      // wait for bytes that do not come.
      if (request.is_head()) parser->skip(true);
      auto [rec, rn] = co_await bhttp::async_read_header(socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
      if (rec) {
        // Closed before a byte of the reply: a stale pooled connection, sent
        // again when the whole request is still at hand.
        const bool stale = reused && buffer.size() == 0 &&
                           (rec == bhttp::error::end_of_stream || rec == asio::error::connection_reset ||
                            rec == asio::error::eof || rec == asio::error::broken_pipe);
        // Leaves only the loop over reply heads; the outer loop then sends the request on a new
        // connection.
        if (stale && whole_body_in_hand) break;
        co_return std::unexpected(error_text(rec));
      }
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;  // interim
      // Both are set before the socket moves out, so the guard cannot reach the moved-from local.
      abort->done = true;
      abort->socket = nullptr;
      co_return Exchange{std::move(socket), std::move(buffer), std::move(parser)};
    }
  }
}

// Writes a reply on a connection that this module owns (after a hand-over)
// and closes it.
asio::awaitable<void> answer_on(http::Stream& stream, http::Response response) {
  if (response.stream) {
    bhttp::response<bhttp::buffer_body> out{static_cast<bhttp::status>(response.status), 11};
    for (const auto& f : response.headers.fields()) out.insert(f.name, f.value);
    // The connection serves no further request after a hand-over, and the app is told so in the
    // head.
    out.keep_alive(false);
    if (response.length)
      out.content_length(*response.length);
    else
      out.chunked(true);
    out.body().data = nullptr;
    out.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr{out};
    auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
    bool ok = !hec;
    while (ok) {
      auto piece = co_await response.stream->next();
      // The body source failed. Stopping without the closing write leaves the body visibly
      // incomplete, so the app does not take it for a whole one.
      if (!piece) break;
      out.body().data = *piece ? (*piece)->data() : nullptr;
      out.body().size = *piece ? (*piece)->size() : 0;
      // False only at the end of the source; that last, empty write completes the body and then
      // the loop stops.
      out.body().more = piece->has_value();
      auto [ec, n] = co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
      if (ec && ec != bhttp::error::need_buffer) ok = false;
      if (!*piece) break;
    }
  } else {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), 11};
    for (const auto& f : response.headers.fields()) out.insert(f.name, f.value);
    out.keep_alive(false);
    out.body() = std::move(response.body);
    out.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  boost::system::error_code ignored;
  stream.lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

// Copies one direction of a tunnel; at the end of its source it shuts the
// other side's writing half down, on a failure it closes both.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, tcp::socket& from_socket, tcp::socket& to_socket) {
  // One buffer, filled again only after its bytes were written, so a slow receiver holds the
  // sender back and memory stays fixed.
  std::array<char, kRelayBuffer> buffer{};
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes that came are passed on before the read's error is looked at.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (rec) {
      boost::system::error_code ignored;
      // A TLS peer that closes without its closing message counts as an ordinary end. Only this
      // direction stops; the other may still deliver, as when an app has finished sending but
      // waits for the answer.
      if (rec == asio::error::eof || rec == asio::ssl::error::stream_truncated) {
        to_socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      break;
    }
  }
  boost::system::error_code ignored;
  // Closing both sockets also ends the pending read or write of the opposite pump, which would
  // otherwise keep the tunnel alive.
  from_socket.close(ignored);
  to_socket.close(ignored);
}

}  // namespace proxy_detail

boost::asio::awaitable<http::Response> Proxy::forward(std::shared_ptr<Proxy> self, http::Request request) {
  using namespace proxy_detail;
  Go go;
  // The awaited coroutine borrows request and go, which live in this frame until it ends.
  if (auto refused = co_await self->check(request.target, request.headers, request.peer, go)) co_return std::move(*refused);
  if (go.upgrade) {
    // Only an HTTP/1.1 connection can be taken over: anything else that asks
    // for an upgrade is sent as a plain request.
    go.upgrade = false;
    // check set this pair up for an upgrade; left in, the driver could answer with a 101 that
    // nobody here can carry on.
    go.headers.remove("connection");
    go.headers.remove("upgrade");
  }
  auto abort = std::make_shared<AbortSlot>();
  if (request.presence) {
    // The app that goes away meanwhile closes the connection to the driver,
    // which ends the wait.
    auto watching = guard(request.presence->receiver(), abort);
    // Runs beside the exchange on the request's own executor and is not joined, so the slot is
    // shared: it must outlive whichever of the two ends last.
    asio::co_spawn(co_await asio::this_coro::executor, std::move(watching), asio::detached);
  }
  auto sending = exchange(self->pool_, go, request, abort);
  auto done = co_await std::move(sending);
  // The connection in use is gone with the exchange or now belongs to the
  // reply: the guard has nothing more to close.
  abort->done = true;
  abort->socket = nullptr;
  // Looked at before the exchange's result: closing the socket makes the exchange fail too, and
  // that should not be logged or answered as an unavailable driver.
  if (abort->aborted) co_return http::empty_reply(499);
  if (!done) {
    LOG_WARN(kProxyLog, "driver request failed: {}", done.error());
    co_return unavailable();
  }
  auto& parser = *done->parser;
  http::Response response;
  response.status = static_cast<int>(parser.get().result_int());
  response.headers = headers_of(parser.get().base());
  strip_hop_by_hop(response.headers);
  // The length travels in response.length instead, so that it is written once, by whoever frames
  // the reply.
  response.headers.remove("content-length");
  const bool no_body = request.is_head() || response.status == 204 || response.status == 304 ||
                       (response.status >= 100 && response.status < 200);
  if (auto length = parser.content_length(); length && !(response.status == 204 || response.status == 304))
    response.length = *length;
  if (no_body) {
    // With a stream, answer_on writes the driver's length; without one it would work the length
    // out from the empty body and report 0.
    if (request.is_head()) response.stream = std::make_shared<http::EmptyBody>();
    // No UpstreamBody is made for such a reply, so this is the place where its connection can go
    // back.
    if (parser.is_done() && parser.keep_alive()) self->pool_->give(go.port, std::move(done->socket));
    co_return response;
  }
  // From here the body owns the connection: dropping the response before the end closes it.
  response.stream = std::make_shared<UpstreamBody>(std::move(done->socket), std::move(done->buffer),
                                                   std::move(done->parser), self->pool_, go.port);
  co_return response;
}

// Serves a connection that was handed over whole, so every outcome, a refusal included, has to be
// written here and not returned. up and self are held by value and stay alive as long as the
// tunnel.
boost::asio::awaitable<void> Proxy::tunnel(std::shared_ptr<Proxy> self, std::shared_ptr<http::Upgrade> up) {
  using namespace proxy_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  auto& app_request = up->request;
  const http::Headers app_headers = headers_of(app_request.base());
  const std::string target(app_request.target());
  Go go;
  if (auto refused = co_await self->check(target, app_headers, up->peer, go)) {
    co_await answer_on(up->stream, std::move(*refused));
    co_return;
  }
  if (!go.upgrade) {
    // The connection was handed over for a head that does not ask for an
    // upgrade by this module's reading: it is answered as a plain request.
    http::Request plain;
    plain.method = std::string(app_request.method_string());
    plain.target = target;
    plain.headers = app_headers;
    plain.peer = up->peer;
    plain.body = app_request.body();
    auto response = co_await forward(self, std::move(plain));
    co_await answer_on(up->stream, std::move(response));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // Opened anew and never pooled: after the switch of protocols it cannot carry HTTP requests
  // again.
  tcp::socket driver(ex);
  // Returns the coroutine that writes the 503. It does nothing until awaited, so each caller
  // awaits it at once.
  auto failed = [&](const std::string& why) {
    LOG_WARN(kProxyLog, "upgrade to the driver failed: {}", why);
    return answer_on(up->stream, unavailable());
  };
  const tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), go.port);
  auto [cec] = co_await driver.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_await failed(error_text(cec));
    co_return;
  }
  tune(driver);
  bhttp::request<bhttp::empty_body> out;
  out.method_string(app_request.method_string());
  out.target(target);
  out.version(11);
  for (const auto& f : go.headers.fields()) out.insert(f.name, f.value);
  auto [wec, wn] = co_await bhttp::async_write(driver, out, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    co_await failed(error_text(wec));
    co_return;
  }
  beast::flat_buffer from_driver;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kRefusalLimit);
  // Only the head is read, because after a 101 the bytes that follow are not HTTP. Any that came
  // along stay in from_driver.
  auto [rec, rn] = co_await bhttp::async_read_header(driver, from_driver, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    co_await failed(error_text(rec));
    co_return;
  }
  if (parser.get().result() != bhttp::status::switching_protocols) {
    // A refusal reaches the app as the driver gave it; no tunnel.
    if (!parser.is_done()) {
      // Reads on with the same parser and buffer up to kRefusalLimit; a larger refusal is an error
      // and becomes a 503.
      auto [bec, bn] = co_await bhttp::async_read(driver, from_driver, parser, asio::as_tuple(asio::use_awaitable));
      if (bec) {
        co_await failed(error_text(bec));
        co_return;
      }
    }
    auto reply = parser.release();
    auto [aec, an] = co_await bhttp::async_write(up->stream, reply, asio::as_tuple(asio::use_awaitable));
    (void)aec;
    boost::system::error_code ignored;
    up->stream.lowest().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  // The 101 goes to the app unchanged, then the bytes either side sent
  // after its head, then the two streams are joined.
  {
    auto reply = parser.release();
    bhttp::response_serializer<bhttp::string_body> sr{reply};
    auto [aec, an] = co_await bhttp::async_write_header(up->stream, sr, asio::as_tuple(asio::use_awaitable));
    if (aec) {
      LOG_DEBUG(kProxyLog, "upgrade not completed: {}", error_text(aec));
      co_return;
    }
  }
  // Has to happen before the pumps start: they read from the sockets only, so bytes left in a
  // buffer would be lost, or overtaken by later ones.
  if (from_driver.size() > 0) {
    auto [ec, n] = co_await asio::async_write(up->stream, from_driver.data(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    from_driver.consume(from_driver.size());
  }
  // The same for what the app sent right behind its request head, without waiting for the 101.
  if (up->buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(driver, up->buffer.data(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    up->buffer.consume(up->buffer.size());
  }
  // A tunnel may last long, so the memory of both buffers is given back first.
  from_driver = beast::flat_buffer();
  up->buffer = beast::flat_buffer();
  auto& app_socket = up->stream.lowest();
  // Both pumps hold references to the streams, which stay valid because this frame waits below
  // until both have ended.
  auto to_driver = pump(up->stream, driver, app_socket, driver);
  auto to_app = pump(driver, up->stream, driver, app_socket);
  // Waits for both directions, so one side may close its writing half while the other still sends.
  co_await (std::move(to_driver) && std::move(to_app));
}

// Both handlers hold the proxy, so it lives as long as the slot does; each coroutine they start
// gets its own share and may outlast the slot.
http::FallbackSlot Proxy::slot(std::shared_ptr<Proxy> self) {
  http::FallbackSlot s;
  s.request = [self](http::Request request) { return forward(self, std::move(request)); };
  s.upgrade = [self](std::shared_ptr<http::Upgrade> up) { return tunnel(self, std::move(up)); };
  return s;
}

}  // namespace driver::proxy
