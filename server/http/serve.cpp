#include "server/http/serve.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/task.hpp"
#include "server/runtime/time.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Conn;
using detail::Gate;
using detail::kTarget;

namespace detail {

std::uint64_t Gate::enter(std::shared_ptr<Conn> conn) {
  std::uint64_t ticket = 0;
  bool over = false;
  {
    std::lock_guard lock(mutex_);
    ticket = next_++;
    waiting_.emplace(ticket, conn);
    over = waiting_.size() > limit_;
  }
  if (over) evict_oldest();
  return ticket;
}

void Gate::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  waiting_.erase(ticket);
}

bool Gate::evict_oldest() {
  std::weak_ptr<Conn> victim;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    victim = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
  }
  if (auto c = victim.lock()) {
    auto kick = [victim] {
      if (auto c = victim.lock()) c->kick("pushed out by newer connections");
    };
    asio::post(c->strand, std::move(kick));
  }
  return true;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

Conn::Conn(Stream s, PeerAddress p, std::shared_ptr<const Router> r, ServeLimits l, asio::any_io_executor ex,
           std::shared_ptr<Gate> gate)
    : stream(std::move(s)),
      peer(p),
      router(std::move(r)),
      limits(l),
      strand(ex),
      deadline_(ex),
      gate_(std::move(gate)) {}

Conn::~Conn() {
  if (ticket_) gate_->leave(ticket_);
}

void Conn::arm(std::chrono::milliseconds after, const char* reason) {
  deadline_.expires_after(after);
  std::weak_ptr<Conn> self = weak_from_this();
  deadline_.async_wait([self, reason](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = self.lock()) c->kick(reason);
  });
}

void Conn::disarm() { deadline_.cancel(); }

void Conn::kick(const char* reason) {
  if (kick_reason_) return;
  kick_reason_ = reason;
  boost::system::error_code ec;
  stream.lowest().shutdown(tcp::socket::shutdown_both, ec);
  stream.lowest().cancel(ec);
}

void Conn::proven() {
  if (ticket_) gate_->leave(ticket_);
  ticket_ = 0;
}

std::string Conn::why(const boost::system::error_code& ec) const {
  if (kick_reason_) return kick_reason_;
  return ec.message();
}

asio::awaitable<Response> run_handler(const Handler& handler, Request request) {
  std::string where = request.method + " " + request.path;
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    LOG_ERROR(kTarget, "handler of {} failed: {}", where, e.what());
  } catch (...) {
    LOG_ERROR(kTarget, "handler of {} failed", where);
  }
  co_return empty_reply(500);
}

}  // namespace detail

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

PeerAddress peer_of(const tcp::endpoint& ep) {
  PeerAddress p;
  p.port = ep.port();
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), p.bytes.begin());
  } else {
    p.v6 = true;
    p.bytes = a.to_v6().to_bytes();
  }
  return p;
}

// Reads until the first bytes tell HTTP/2's preface from anything else. Gives
// none when the connection ended first.
asio::awaitable<std::optional<bool>> sniff(Conn& conn, boost::beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(seen.size(), kPreface.size());
    if (seen.substr(0, n) != kPreface.substr(0, n)) co_return false;
    if (n == kPreface.size()) co_return true;
    auto [ec, got] = co_await conn.stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      bool quiet = buffer.size() == 0 && !conn.kicked() &&
                   (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated);
      if (!quiet) LOG_DEBUG(kTarget, "connection with {} ended: {}", conn.peer.to_string(), conn.why(ec));
      co_return std::nullopt;
    }
    buffer.commit(got);
  }
}

asio::awaitable<void> connection(tcp::socket socket, PeerAddress peer, std::shared_ptr<const Router> router,
                                 std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<Gate> gate,
                                 ServeLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Conn> conn;
  if (tls)
    conn = std::make_shared<Conn>(Stream(Stream::Tls(std::move(socket), *tls)), peer, std::move(router), limits, ex,
                                  gate);
  else
    conn = std::make_shared<Conn>(Stream(std::move(socket)), peer, std::move(router), limits, ex, gate);
  conn->admit(gate->enter(conn));
  conn->arm(limits.first_head, "no complete request head in time");
  if (auto* t = conn->stream.tls()) {
    auto [ec] = co_await t->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_DEBUG(kTarget, "TLS handshake with {} failed: {}", peer.to_string(), conn->why(ec));
      co_return;
    }
  }
  boost::beast::flat_buffer buffer;
  auto h2 = co_await sniff(*conn, buffer);
  if (!h2) co_return;
  if (*h2)
    co_await detail::serve_http2(conn, std::move(buffer));
  else
    co_await detail::serve_http1(conn, std::move(buffer));
}

bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

std::size_t unproven_limit_for(std::size_t descriptor_limit) {
  // Keep room for the rest of the process (log file, state file, machine
  // connection, timers) and for connections that did send their request.
  constexpr std::size_t reserve = 32;
  std::size_t room = descriptor_limit > reserve ? (descriptor_limit - reserve) / 2 : 0;
  return std::clamp<std::size_t>(room, 8, 512);
}

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<const Router> router,
                            std::shared_ptr<asio::ssl::context> tls, rt::watch::Receiver<bool> shutdown,
                            ServeLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  if (limits.unproven == 0) {
    rlimit rl{};
    std::size_t fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) fds = rl.rlim_cur;
    limits.unproven = unproven_limit_for(fds);
  }
  auto gate = std::make_shared<Gate>(limits.unproven);
  auto ex = co_await asio::this_coro::executor;
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    // Neither branch is preferred when both are ready.
    std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
    if (coin() & 1) {
      auto got = co_await (listener.async_accept(asio::as_tuple(asio::use_awaitable)) || shutdown.changed());
      if (got.index() == 0) accepted.emplace(std::get<0>(std::move(got)));
    } else {
      auto got = co_await (shutdown.changed() || listener.async_accept(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) accepted.emplace(std::get<1>(std::move(got)));
    }
    if (!accepted) break;
    auto& [ec, socket] = *accepted;
    if (ec) {
      LOG_WARN(kTarget, "accept failed: {}", ec.message());
      if (out_of_resources(ec)) {
        // Make room by closing the oldest connection that has sent nothing
        // useful, and give the system a moment instead of spinning.
        gate->evict_oldest();
        auto pause = rt::sleep_for(limits.accept_pause);
        auto stop = co_await (std::move(pause) || shutdown.changed());
        if (stop.index() == 1) break;
      }
      continue;
    }
    boost::system::error_code pec;
    auto remote = socket.remote_endpoint(pec);
    if (pec) continue;  // gone before it could be served
    auto task = connection(std::move(socket), peer_of(remote), router, tls, gate, limits);
    rt::spawn_on(ex, std::move(task)).detach();
  }
  LOG_DEBUG(kTarget, "the listener stops accepting");
}

}  // namespace http
