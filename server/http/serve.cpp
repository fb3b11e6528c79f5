#include "server/http/serve.hpp"

#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <filesystem>
#include <random>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/task.hpp"
#include "server/runtime/time.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::Conn;
using detail::Gate;
using detail::kTarget;

namespace detail {

namespace {
#if defined(__GLIBC__)
constexpr std::chrono::milliseconds kTrimDelay{500};
#endif
}  // namespace

void Gate::link_idle(std::uint64_t ticket, Entry& e) {
  e.idle = true;
  e.prev = idle_tail_;
  e.next = 0;
  if (idle_tail_)
    entries_.at(idle_tail_).next = ticket;
  else
    idle_head_ = ticket;
  idle_tail_ = ticket;
  ++idle_count_;
}

void Gate::unlink_idle(Entry& e) {
  if (!e.idle) return;
  if (e.prev)
    entries_.at(e.prev).next = e.next;
  else
    idle_head_ = e.next;
  if (e.next)
    entries_.at(e.next).prev = e.prev;
  else
    idle_tail_ = e.prev;
  e.idle = false;
  e.prev = e.next = 0;
  --idle_count_;
}

std::uint64_t Gate::enter(std::shared_ptr<Conn> conn) {
  std::uint64_t ticket = 0;
  std::weak_ptr<Conn> pushed;
  {
    std::lock_guard lock(mutex_);
    ticket = next_++;
    auto& entry = entries_.emplace(ticket, Entry{conn}).first->second;
    unproven_.emplace(ticket, ticket);
    link_idle(ticket, entry);
    if (unproven_.size() > limit_) {
      auto oldest = unproven_.begin()->second;
      auto& e = entries_.at(oldest);
      pushed = e.conn;
      unproven_.erase(unproven_.begin());
      e.unproven = false;
      unlink_idle(e);
    }
  }
  if (!pushed.expired()) kick_later(std::move(pushed), "pushed out by newer connections");
  std::size_t open = 0;
  {
    std::lock_guard lock(mutex_);
    open = entries_.size();
  }
  if (open > connections_) evict_idle(1);
  return ticket;
}

void Gate::leave(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  if (it->second.unproven) unproven_.erase(ticket);
  unlink_idle(it->second);
  entries_.erase(it);
}

void Gate::proven(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket);
  if (it == entries_.end() || !it->second.unproven) return;
  it->second.unproven = false;
  unproven_.erase(ticket);
}

void Gate::idle(std::uint64_t ticket, bool idle) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  auto& e = it->second;
  if (idle == e.idle) return;
  if (idle)
    link_idle(ticket, e);
  else
    unlink_idle(e);
}

std::size_t Gate::evict_idle(std::size_t count) {
  std::vector<std::weak_ptr<Conn>> victims;
  {
    std::lock_guard lock(mutex_);
    while (victims.size() < count && idle_head_) {
      auto ticket = idle_head_;
      auto& e = entries_.at(ticket);
      unlink_idle(e);
      if (e.unproven) unproven_.erase(ticket);
      e.unproven = false;
      victims.push_back(e.conn);
    }
  }
  for (auto& v : victims) kick_later(std::move(v), "closed to make room for new connections");
  return victims.size();
}

void Gate::kick_later(std::weak_ptr<Conn> victim, const char* reason) {
  auto c = victim.lock();
  if (!c) return;
  auto kick = [victim, reason] {
    if (auto c = victim.lock()) c->kick(reason);
  };
  asio::post(c->strand, std::move(kick));
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return unproven_.size();
}

void Gate::ended() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in its arenas; a burst of closed connections
  // would otherwise stay resident for good. Trimming walks every arena, so
  // it runs on the blocking pool, a moment after the burst.
  if (trim_pending_.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(ex_, kTrimDelay);
  auto self = shared_from_this();
  timer->async_wait([timer, self](const boost::system::error_code&) {
    self->trim_pending_ = false;
    auto trim = [] { ::malloc_trim(0); };
    if (auto* runtime = rt::Runtime::current())
      runtime->submit_blocking(trim);
    else
      trim();
  });
#endif
}

std::size_t Gate::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_count_;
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
  gate_->ended();
}

void Conn::arm(std::chrono::milliseconds after, const char* reason) {
  due_ = std::chrono::steady_clock::now() + after;
  due_reason_ = reason;
  // A wait that ends no later looks at the deadline then; only an earlier
  // deadline sets the timer again.
  if (deadline_waiting_ && deadline_.expiry() <= due_) return;
  deadline_.expires_at(due_);
  wait_deadline();
}

void Conn::wait_deadline() {
  deadline_waiting_ = true;
  // A wait replaced by a later one (its timer set anew) is ignored when it ends.
  const auto generation = ++deadline_generation_;
  std::weak_ptr<Conn> self = weak_from_this();
  deadline_.async_wait([self, generation](const boost::system::error_code& ec) {
    auto c = self.lock();
    if (!c || c->deadline_generation_ != generation) return;
    c->deadline_waiting_ = false;
    if (!ec) c->deadline_reached();
  });
}

void Conn::deadline_reached() {
  if (due_ == std::chrono::steady_clock::time_point::max()) return;  // disarmed
  if (std::chrono::steady_clock::now() < due_) {
    deadline_.expires_at(due_);
    wait_deadline();
    return;
  }
  kick(due_reason_);
}

void Conn::kick(const char* reason) {
  if (kick_reason_) return;
  kick_reason_ = reason;
  boost::system::error_code ec;
  stream.lowest().shutdown(tcp::socket::shutdown_both, ec);
  stream.lowest().cancel(ec);
}

void Conn::proven() {
  if (ticket_) gate_->proven(ticket_);
}

void Conn::idle(bool idle) {
  if (ticket_) gate_->idle(ticket_, idle);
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

// How many waiting connections one failed accept closes.
constexpr std::size_t kReliefBatch = 8;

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
  // Replies go out at once rather than waiting for the client's
  // acknowledgement of the previous segment.
  boost::system::error_code nec;
  socket.set_option(tcp::no_delay(true), nec);
  std::shared_ptr<Conn> conn;
  try {
    if (tls)
      conn = std::make_shared<Conn>(Stream(Stream::Tls(std::move(socket), *tls)), peer, std::move(router), limits,
                                    ex, gate);
    else
      conn = std::make_shared<Conn>(Stream(std::move(socket)), peer, std::move(router), limits, ex, gate);
  } catch (const std::exception& e) {
    // Out of memory or descriptors: this connection goes, the server stays.
    LOG_WARN(kTarget, "cannot serve {}: {}", peer.to_string(), e.what());
    co_return;
  }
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
  if (*h2) {
    co_await detail::serve_http2(conn, std::move(buffer));
    co_return;
  }
  auto handover = co_await detail::serve_http1(conn, std::move(buffer));
  // The connection stays registered (and counted) while its taker serves it.
  if (handover) co_await (*handover->to)(std::move(handover->up));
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

std::size_t connection_limit_for(std::size_t descriptor_limit, std::size_t held) {
  // The log, the stores, the machine's port and the runtime keep some
  // descriptors of their own, and a save must never fail for want of one:
  // what the process holds is kept clear, and a margin above it for what it
  // opens while it works.
  std::size_t margin = std::clamp<std::size_t>(descriptor_limit / 8, 32, 1024);
  std::size_t reserve = held + margin;
  return std::max<std::size_t>(descriptor_limit > reserve ? descriptor_limit - reserve : 0, 16);
}

namespace {

// The descriptors the process has open (0 when they cannot be listed).
std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}

// What the runtime's workers may yet open: each worker's reactor takes up to
// three descriptors (its queue, its wake-up and its timer) once first used.
constexpr std::size_t kDescriptorsPerWorker = 3;

}  // namespace

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<const Router> router,
                            std::shared_ptr<asio::ssl::context> tls, rt::watch::Receiver<bool> shutdown,
                            ServeLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  if (limits.unproven == 0 || limits.connections == 0) {
    rlimit rl{};
    std::size_t fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) fds = rl.rlim_cur;
    if (limits.unproven == 0) limits.unproven = unproven_limit_for(fds);
    if (limits.connections == 0) {
      std::size_t workers = 1;
      if (auto* runtime = rt::Runtime::current()) workers = runtime->worker_count();
      limits.connections = connection_limit_for(fds, open_descriptors() + kDescriptorsPerWorker * workers);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<Gate>(limits.unproven, limits.connections, ex);
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    // Each socket is accepted onto the strand of the task that will serve it,
    // on the next worker in turn: its reads, writes and timers complete on
    // that worker, where its task runs, with no hand-over between threads.
    auto strand = rt::new_task_strand(ex);
    // Neither branch is preferred when both are ready.
    std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
    if (coin() & 1) {
      auto got =
          co_await (listener.async_accept(strand, asio::as_tuple(asio::use_awaitable)) || shutdown.changed());
      if (got.index() == 0) accepted.emplace(std::get<0>(std::move(got)));
    } else {
      auto got =
          co_await (shutdown.changed() || listener.async_accept(strand, asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) accepted.emplace(std::get<1>(std::move(got)));
    }
    if (!accepted) break;
    auto& [ec, socket] = *accepted;
    if (ec) {
      LOG_WARN(kTarget, "accept failed: {}", ec.message());
      if (out_of_resources(ec)) {
        // Make room by closing the connections that have waited longest for
        // their client, whatever they sent before, and give the system a
        // moment instead of spinning.
        gate->evict_idle(kReliefBatch);
        // A plain sleep, then a look at the shutdown signal: racing the two
        // here makes a group state that the sanitizer build refuses.
        co_await rt::sleep_for(limits.accept_pause);
        auto stop = shutdown.has_changed();
        if (!stop || *stop) break;
      }
      continue;
    }
    boost::system::error_code pec;
    auto remote = socket.remote_endpoint(pec);
    if (pec) continue;  // gone before it could be served
    auto task = connection(std::move(socket), peer_of(remote), router, tls, gate, limits);
    rt::spawn_on_strand(strand, std::move(task)).detach();
  }
  LOG_DEBUG(kTarget, "the listener stops accepting");
}

}  // namespace http
