#include "server/http/socketio/serve.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <array>
#include <functional>

#include <boost/beast/core/flat_buffer.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "server/http/message.hpp"
#include "server/http/socketio/session.hpp"
#include "server/http/upgrade.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/task.hpp"

namespace http::socketio {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

constexpr char kServeLog[] = "vantrel_core::http::socketio";
// A batch of written packets this large is worth handing back to the system.
constexpr std::size_t kBurst = 256u << 10;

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

PollReply refusal(Refusal r) {
  json::Value v = json::Value::object();
  v["code"] = static_cast<int>(r);
  v["message"] = refusal_text(r);
  return PollReply{r == Refusal::forbidden ? 403 : 400, "application/json", json::to_compact(v)};
}

PollReply text_reply(std::string body) {
  return PollReply{200, "text/plain; charset=UTF-8", std::move(body)};
}

// The outgoing packets of a session when they are flushed; a session closed
// with nothing left to say sends the close packet.
std::vector<Frame> flush_locked(SessionState& s) {
  auto out = take_outbox_locked(s);
  if (out.empty() && s.closed) out.emplace_back(encode_engine(EngineType::close));
  if (out.empty()) out.emplace_back(encode_engine(EngineType::noop));
  return out;
}

std::string payload_of(int protocol, const std::vector<Frame>& packets) {
  std::vector<std::string_view> texts;
  texts.reserve(packets.size());
  for (const auto& p : packets) texts.push_back(p.text());
  return encode_payload_of(protocol, texts);
}

asio::awaitable<PollReply> poll_get(std::shared_ptr<SessionState> s) {
  bool overlap = false;
  {
    std::lock_guard lock(s->mutex);
    overlap = s->poll_waiting;
    if (!overlap) s->poll_waiting = true;
  }
  if (overlap) {
    // Two polls at once: the client no longer follows the protocol.
    close_session(s, "transport error");
    co_return refusal(Refusal::bad_request);
  }
  auto ready = [](const SessionState& st) {
    return !st.outbox.empty() || st.closed || st.probing || st.transport != Transport::polling;
  };
  co_await wait_until(s, &SessionState::outgoing, ready);
  std::vector<Frame> packets;
  bool close_now = false;
  {
    std::lock_guard lock(s->mutex);
    s->poll_waiting = false;
    packets = flush_locked(*s);
    close_now = s->close_after_flush && !s->closed;
  }
  // The session ends once its last packets are on their way; the client then
  // finds its id unknown, as after any close.
  if (close_now) close_session(s, "server namespace disconnect");
  co_return text_reply(payload_of(s->protocol, packets));
}

PollReply poll_post(const std::shared_ptr<SessionState>& s, const Options& o,
                    const PollRequest& req) {
  if (req.content_type.starts_with("application/octet-stream")) {
    // A binary payload: nothing in this system sends binary data.
    close_session(s, "parse error");
    return refusal(Refusal::bad_request);
  }
  std::size_t limit = 0;
  {
    std::lock_guard lock(s->mutex);
    limit = payload_limit(*s, o);
  }
  if (req.body.size() > limit) {
    LOG_DEBUG(kServeLog, "closing session {}: payload too large", s->sid);
    close_session(s, "transport error");
    return PollReply{413, "text/plain; charset=utf-8", "Payload Too Large"};
  }
  auto packets = decode_payload(s->protocol, req.body);
  if (!packets) {
    LOG_DEBUG(kServeLog, "closing session {}: {}", s->sid, packets.error().message());
    close_session(s, "parse error");
    return refusal(Refusal::bad_request);
  }
  for (const auto& p : *packets) {
    if (p.type == EngineType::upgrade) {
      close_session(s, "parse error");
      return refusal(Refusal::bad_request);
    }
    if (!receive(s, p)) return refusal(Refusal::bad_request);
  }
  return PollReply{200, "text/html", "ok"};
}

// True when the socket's send queue takes `bytes` more at once, so that a
// write started now does not wait for the client. The reader writes the
// answers it produced only then: a client that reads nothing must not stop
// the server from reading it (its outbox, with its limits, fills instead).
bool room_to_write(asio::ip::tcp::socket& socket, std::size_t bytes) {
  const int fd = socket.native_handle();
  int queued = 0;
#if defined(__linux__)
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
#elif defined(SO_NWRITE)
  socklen_t qlen = sizeof queued;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &qlen) != 0) return false;
#else
  return false;
#endif
  int limit = 0;
  socklen_t len = sizeof limit;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limit, &len) != 0) return false;
  // Room for the TLS records and WebSocket heads around the packets too.
  constexpr std::size_t kSlack = 1024;
  return queued >= 0 && limit > 0 &&
         static_cast<std::size_t>(queued) + bytes + kSlack <= static_cast<std::size_t>(limit) / 2;
}

// The connection under a session's WebSocket. Two writers share it: Beast,
// for the frames it writes itself (the answers to pings, the close
// handshake) and for texts too long for one frame, and the session's
// writers, which write the frames of queued packets as they stand, several
// in one go. Each write that goes through here is written whole before the
// next one starts, and one that comes while another is under way waits for
// it: the frames of the two never mix on the wire. Used on the connection's
// strand only, as every read and write of the WebSocket is.
class Conduit {
 public:
  using executor_type = http::Stream::executor_type;
  using Tcp = http::Stream::Tcp;

  explicit Conduit(http::Stream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  http::Stream& stream() { return stream_; }
  Tcp& lowest() { return stream_.lowest(); }
  // No write is under way: one may go straight to the socket.
  bool idle() const { return !busy_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Writes all of `buffers` (or fails), after the write under way if any.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!busy_) {
            start(b, std::move(handler));
            return;
          }
          // At most one write waits: Beast has one write at a time, and the
          // session's writers take turns (the session's `writing`) and wait
          // for each of theirs.
          parked_ = [this, b, h = std::move(handler)]() mutable { start(b, std::move(h)); };
        },
        token, buffers);
  }

 private:
  template <class ConstBuffers, class H>
  void start(const ConstBuffers& buffers, H handler) {
    busy_ = true;
    auto ex = asio::get_associated_executor(handler, stream_.get_executor());
    asio::async_write(stream_, buffers,
                      asio::bind_executor(ex, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                              std::size_t n) mutable {
                        busy_ = false;
                        if (parked_) std::exchange(parked_, nullptr)();
                        std::move(h)(ec, n);
                      }));
  }

  http::Stream stream_;
  bool busy_ = false;
  // The write that waits, started as it stands once the one under way ends.
  std::move_only_function<void()> parked_;
};

// Closing a WebSocket over the conduit, as over the connection under it.
template <class Handler>
void async_teardown(boost::beast::role_type role, Conduit& conduit, Handler&& handler) {
  http::async_teardown(role, conduit.stream(), std::forward<Handler>(handler));
}
void beast_close_socket(Conduit& conduit) { http::beast_close_socket(conduit.stream()); }

using AppWebSocket = websocket::stream<Conduit>;

// Consecutive queued packets whose frames leave in one write, with the
// bytes still to write. A buffer sequence, copied into the write it is
// given to, so that it needs no home of its own while the write is under way.
struct Gathered {
  static constexpr std::size_t kMax = 16;
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;

  std::array<asio::const_buffer, kMax> buffers{};
  std::size_t count = 0;
  std::size_t first = 0;  // the first buffer not yet written whole
  std::size_t bytes = 0;  // what is left to write

  const_iterator begin() const { return buffers.data() + first; }
  const_iterator end() const { return buffers.data() + count; }

  // Takes the packets from `from` on that have a frame, up to kMax.
  static Gathered from(const std::vector<Frame>& packets, std::size_t from) {
    Gathered g;
    for (std::size_t i = from; i < packets.size() && g.count < kMax; ++i) {
      auto frame = packets[i].frame();
      if (frame.empty()) break;
      g.buffers[g.count++] = asio::const_buffer(frame.data(), frame.size());
      g.bytes += frame.size();
    }
    return g;
  }

  // Drops the first `n` bytes, which were written.
  void consume(std::size_t n) {
    bytes -= n;
    while (n > 0 && first < count) {
      auto& b = buffers[first];
      if (n < b.size()) {
        b += n;
        return;
      }
      n -= b.size();
      ++first;
    }
  }
};

// Writes what the socket takes at once of `g`, without waiting, when no
// write is under way: over a plain connection with one system call, over TLS
// each frame as a record of its own while OpenSSL takes them whole. Consumes
// what was written from `g`; with a write under way it writes nothing. What
// it leaves goes out through an asynchronous write, whose completion costs a
// turn of the worker's loop that a write made here does not.
void write_now(Conduit& conduit, Gathered& g, boost::system::error_code& ec) {
  if (!conduit.idle() || g.bytes == 0) return;
  if (auto* tls = conduit.stream().tls()) {
    while (g.bytes > 0) {
      const asio::const_buffer first = *g.begin();
      const std::size_t n = tls->write_now(first, ec);
      if (ec || n == 0) return;
      g.consume(n);
      if (n < first.size()) return;  // the socket is full
    }
    return;
  }
  std::array<::iovec, Gathered::kMax> iov{};
  std::size_t n = 0;
  for (auto it = g.begin(); it != g.end(); ++it, ++n) {
    iov[n].iov_base = const_cast<void*>(it->data());
    iov[n].iov_len = it->size();
  }
  ::msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  const ::ssize_t sent = ::sendmsg(conduit.lowest().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) {
    g.consume(static_cast<std::size_t>(sent));
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  ec = boost::system::error_code(errno, boost::system::system_category());
}

// What a written packet costs, as its queuing counted it.
std::size_t cost_of(const std::vector<Frame>& packets, std::size_t from, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t i = from; i < from + count; ++i) bytes += packets[i].size() + kPacketUpkeep;
  return bytes;
}

// Writes each packet as one text message, the frames of consecutive short
// ones together; false when the connection failed.
asio::awaitable<bool> write_packets(AppWebSocket& ws, std::vector<Frame>& packets, std::size_t& written) {
  std::size_t next = 0;
  while (next < packets.size()) {
    const auto text = packets[next].text();
    if (packets[next].frame().empty()) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text.data(), text.size()), as_tuple(use_awaitable));
      if (ec) co_return false;
      written += cost_of(packets, next, 1);
      ++next;
      continue;
    }
    Gathered g = Gathered::from(packets, next);
    boost::system::error_code ec;
    write_now(ws.next_layer(), g, ec);
    if (ec) co_return false;
    if (g.bytes > 0) {
      auto [wec, n] = co_await ws.next_layer().async_write_some(g, as_tuple(use_awaitable));
      if (wec) co_return false;
    }
    written += cost_of(packets, next, g.count);
    next += g.count;
  }
  co_return true;
}

// One WebSocket of a session. Its reader is the connection's one task; its
// writer and its watchdog are completion handlers on the connection's
// strand, started when the session's outbox or state changes. A socket may
// sit idle for days, and then holds no task frames, buffers or waiters for
// either of them.
//
// The writer takes whatever the outbox holds and writes it; a closed session
// is told goodbye (the close handshake) once its last packets are written.
// The watchdog: a session that has ended still writes what it had queued and
// says goodbye, but a client that stopped reading would hold both (and the
// connection) for ever, so the connection is cut after the ping time-out.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::shared_ptr<SessionState> s, const Options& o, AppWebSocket socket, asio::any_io_executor strand)
      : ws(std::move(socket)), s_(std::move(s)), ping_timeout_(o.ping_timeout), strand_(strand), cut_(strand) {}

  AppWebSocket ws;

  // On the strand: the writer follows the session from now on.
  void start() {
    {
      std::lock_guard lock(s_->mutex);
      s_->wake_writer = [weak = weak_from_this()] {
        if (auto link = weak.lock()) link->wake_locked();
      };
    }
    look();
  }

  // On the strand, once the reader has ended: nothing more is written, and a
  // write under way is cut short.
  void stop() {
    {
      std::lock_guard lock(s_->mutex);
      s_->wake_writer = nullptr;
    }
    stopped_ = true;
    cut_.cancel();
    if (busy_) beast_close_socket(ws.next_layer());
  }

 private:
  // With the session's lock held, from any thread: one look is queued at a
  // time, however many packets are queued before it runs. It runs next on the
  // thread that queued it, once that thread's current step ends, as a woken
  // task does: handing it to a sleeping worker costs more than the step.
  void wake_locked() {
    if (posted_) return;
    posted_ = true;
    asio::defer(strand_, [self = shared_from_this()] { self->look(); });
  }

  // On the strand. Writes run here until one has to wait for the socket;
  // its end goes on from there.
  void look() {
    while (take() && write_next()) {
    }
  }

  // Takes the outbox for writing; false when there is nothing to write or
  // a write is under way.
  bool take() {
    bool closed = false;
    {
      std::lock_guard lock(s_->mutex);
      posted_ = false;
      if (stopped_ || said_goodbye_) return false;
      closed = s_->closed;
      // The reader's own write of its answers, or this writer's, is under way;
      // its end looks again.
      if (busy_ || s_->writing || (s_->outbox.empty() && !closed)) {
        closed = closed && !cut_armed_;
        if (closed) arm_cut();
        return false;
      }
      packets_ = take_outbox_locked(*s_);
      close_now_ = s_->close_after_flush && !closed;
      s_->writing = true;
    }
    if (closed && !cut_armed_) arm_cut();
    closing_ = closed;
    busy_ = true;
    next_ = 0;
    return true;
  }

  // The packets' frames leave as they stand, those of consecutive short
  // packets together, with a system call made right here when the socket
  // takes them at once; a long text goes through Beast, which cuts it into
  // frames. True when these packets are all written and the outbox is to be
  // looked at again; false when a write or the goodbye is under way, or the
  // connection failed.
  bool write_next() {
    while (next_ < packets_.size()) {
      if (packets_[next_].frame().empty()) {
        const auto text = packets_[next_].text();
        ws.text(true);
        ws.async_write(asio::buffer(text.data(), text.size()),
                       asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                std::size_t) { self->wrote(ec, 1); }));
        return false;
      }
      Gathered g = Gathered::from(packets_, next_);
      boost::system::error_code ec;
      write_now(ws.next_layer(), g, ec);
      if (ec) {
        failed();
        return false;
      }
      if (g.bytes > 0) {
        const std::size_t taken = g.count;
        ws.next_layer().async_write_some(
            g, asio::bind_executor(strand_, [self = shared_from_this(), taken](boost::system::error_code ec,
                                                                              std::size_t) { self->wrote(ec, taken); }));
        return false;
      }
      written_ += cost_of(packets_, next_, g.count);
      next_ += g.count;
    }
    {
      std::lock_guard lock(s_->mutex);
      s_->writing = false;
    }
    packets_ = {};
    if (written_ >= kBurst) released(written_);
    written_ = 0;
    bool closed = closing_;
    if (close_now_) {
      close_session(s_, "server namespace disconnect");
      closed = true;
      if (!cut_armed_) arm_cut();
    }
    if (closed) {
      said_goodbye_ = true;
      ws.async_close(websocket::close_code::normal,
                     asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code) {
                       self->busy_ = false;
                       // The connection is over: the reader, still waiting, ends too.
                       if (!self->stopped_) beast_close_socket(self->ws.next_layer());
                     }));
      return false;
    }
    busy_ = false;
    // What was queued while this write was under way.
    return true;
  }

  void wrote(boost::system::error_code ec, std::size_t taken) {
    if (ec) {
      failed();
      return;
    }
    written_ += cost_of(packets_, next_, taken);
    next_ += taken;
    if (write_next()) look();
  }

  void failed() {
    {
      std::lock_guard lock(s_->mutex);
      s_->writing = false;
    }
    busy_ = false;
    packets_ = {};
    close_session(s_, "transport error");
    if (!stopped_) beast_close_socket(ws.next_layer());
  }

  void arm_cut() {
    cut_armed_ = true;
    cut_.expires_after(ping_timeout_);
    cut_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->stopped_) return;
      LOG_DEBUG(kServeLog, "session {}: the client reads nothing, its connection is cut", self->s_->sid);
      beast_close_socket(self->ws.next_layer());
    });
  }

  std::shared_ptr<SessionState> s_;
  const std::chrono::milliseconds ping_timeout_;
  const asio::any_io_executor strand_;
  asio::steady_timer cut_;
  // The packets being written, the next one's index and what they cost.
  std::vector<Frame> packets_;
  std::size_t next_ = 0;
  std::size_t written_ = 0;
  // Guarded by the session's lock.
  bool posted_ = false;
  // The rest belong to the strand.
  bool busy_ = false;          // a write or the close handshake is under way
  bool closing_ = false;       // the session had ended when these packets were taken
  bool close_now_ = false;     // the session ends once these packets are written
  bool said_goodbye_ = false;  // the close handshake has begun
  bool cut_armed_ = false;
  bool stopped_ = false;
};

asio::awaitable<void> ws_reader(std::shared_ptr<SessionState> s, Options o, AppWebSocket& ws) {
  std::array<char, 256> first;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->closed) co_return;
      ws.read_message_max(payload_limit(*s, o));
    }
    // The wait for the next message is a read into this small buffer, which
    // holds most packets whole: an idle socket then holds no read buffer of
    // its own. A longer message goes on into a buffer that grows with it.
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(first), as_tuple(use_awaitable));
    std::string text;
    if (!ec && !ws.is_message_done()) {
      beast::flat_buffer buffer;
      buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(first, n)));
      auto [rest_ec, rest] = co_await ws.async_read(buffer, as_tuple(use_awaitable));
      ec = rest_ec;
      text = beast::buffers_to_string(buffer.data());
    } else {
      text.assign(first.data(), n);
    }
    if (ec) {
      close_session(s, ec == websocket::error::closed ? "transport close" : "transport error");
      co_return;
    }
    if (!ws.got_text()) {
      LOG_DEBUG(kServeLog, "closing session {}: binary message", s->sid);
      close_session(s, "parse error");
      co_return;
    }
    bool upgraded = false;
    {
      std::lock_guard lock(s->mutex);
      upgraded = s->upgraded_from_polling;
    }
    if (upgraded && text == "6") {
      LOG_DEBUG(kServeLog, "dropped a NOOP a client sent over its WebSocket");
      continue;
    }
    auto packet = decode_engine(text);
    if (!packet) {
      LOG_DEBUG(kServeLog, "closing session {}: {}", s->sid, packet.error().message());
      close_session(s, "parse error");
      co_return;
    }
    // What the handlers answer (an acknowledgement, a pong) leaves from here,
    // on this task, without waking the writer. The writer keeps what comes
    // from elsewhere, and the closing steps.
    {
      std::lock_guard lock(s->mutex);
      s->dispatching = true;
    }
    auto received = receive(s, *packet);
    std::vector<Frame> replies;
    {
      std::lock_guard lock(s->mutex);
      s->dispatching = false;
      if (!s->writing && !s->closed && !s->close_after_flush && !s->outbox.empty() &&
          room_to_write(ws.next_layer().lowest(), s->outbox_bytes)) {
        replies = take_outbox_locked(*s);
        s->writing = true;
      } else if (!s->outbox.empty()) {
        notify_outgoing(*s);
      }
    }
    if (!received) co_return;
    if (replies.empty()) continue;
    std::size_t written = 0;
    auto write = write_packets(ws, replies, written);
    bool ok = co_await std::move(write);
    replies = {};
    if (written >= kBurst) released(written);
    {
      std::lock_guard lock(s->mutex);
      s->writing = false;
      if (!s->outbox.empty() || s->closed || s->close_after_flush) notify_outgoing(*s);
    }
    if (!ok) {
      close_session(s, "transport error");
      co_return;
    }
  }
}

asio::awaitable<void> run_websocket(std::shared_ptr<SessionState> s, Options o, std::shared_ptr<Link> link) {
  link->start();
  auto reader = ws_reader(s, o, link->ws);
  co_await std::move(reader);
  link->stop();
  close_session(s, "transport close");
}

// The WebSocket of a polling session: the probe, then the switch.
asio::awaitable<bool> upgrade(std::shared_ptr<SessionState> s, Options o, AppWebSocket& ws) {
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
        notify_all(*s);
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
      notify_all(*s);
      co_return true;
    } else if (text == "6") {
      LOG_DEBUG(kServeLog, "dropped a NOOP a client sent over its WebSocket");
    } else {
      co_return false;
    }
  }
}

asio::awaitable<void> answer_and_close(std::shared_ptr<Upgrade> up, PollReply reply) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(reply.status),
                                          up->request.version());
  if (!reply.content_type.empty()) res.set(bhttp::field::content_type, reply.content_type);
  res.body() = std::move(reply.body);
  res.keep_alive(false);
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(up->stream, res, as_tuple(use_awaitable));
  (void)ec;
  boost::system::error_code ignored;
  up->stream.lowest().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// A WebSocket request: a fresh session, or the upgrade of a polling one.
asio::awaitable<void> serve_websocket(std::shared_ptr<Server> server, std::shared_ptr<Upgrade> up) {
  const auto& engine = server->engine();
  const Options& o = engine->options;
  auto& req = up->request;
  const auto target = std::string(req.target());
  const Query q = read_query(target);
  auto refuse_with = [&](Refusal r) { return answer_and_close(up, refusal(r)); };
  if (!websocket::is_upgrade(req) || q.transport != "websocket") {
    co_await refuse_with(Refusal::bad_request);
    co_return;
  }
  int protocol = q.eio == "4" ? 4 : q.eio == "3" ? 3 : 0;
  if (protocol == 0) {
    co_await refuse_with(Refusal::protocol);
    co_return;
  }
  std::shared_ptr<SessionState> s;
  const bool from_polling = q.has_sid;
  if (from_polling) {
    s = find_session(*engine, q.sid);
    if (!s) {
      co_await refuse_with(Refusal::session_unknown);
      co_return;
    }
    bool can = false;
    {
      std::lock_guard lock(s->mutex);
      can = s->transport == Transport::polling && !s->probing && s->protocol == protocol;
    }
    if (!can) {
      co_await refuse_with(Refusal::bad_request);
      co_return;
    }
  } else {
    HandshakeRequest hs{target, std::string(req[bhttp::field::cookie]), up->peer.ip_text()};
    s = open_session(engine, protocol, Transport::websocket, std::move(hs));
    if (!s) {
      LOG_DEBUG(kServeLog, "refused a session: too many sessions that have not joined");
      co_await refuse_with(Refusal::forbidden);
      co_return;
    }
    LOG_DEBUG(kServeLog, "session {} opened (protocol {}, websocket)", s->sid, protocol);
  }
  // Packets are small and each one is due at once: no coalescing delay.
  boost::system::error_code nodelay_ec;
  up->stream.lowest().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
  auto strand = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(s, o, AppWebSocket(std::move(up->stream)), strand);
  auto& ws = link->ws;
  websocket::stream_base::timeout limits{std::chrono::seconds(10), websocket::stream_base::none(),
                                         false};
  ws.set_option(limits);
  auto [ec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
  if (ec) {
    if (!from_polling) close_session(s, "transport error");
    co_return;
  }
  // The request and the buffer it was read with are done with; the session
  // may last for days.
  up.reset();
  if (from_polling) {
    bool switched = co_await upgrade(s, o, ws);
    if (!switched) {
      std::lock_guard lock(s->mutex);
      s->probing = false;
      notify_all(*s);
      co_return;
    }
  }
  co_await run_websocket(s, o, std::move(link));
}

// The upgrade of a polling session that reached the polling side: the
// connection cannot switch (HTTP/2, for one).
bool is_upgrade_from_polling(const PollRequest& req, const Query& q) {
  return req.upgrade_header && req.method == "GET" && q.transport == "websocket" && q.has_sid;
}

}  // namespace

asio::awaitable<PollReply> poll(std::shared_ptr<Server> server, PollRequest req) {
  const auto& engine = server->engine();
  const Options& o = engine->options;
  const Query q = read_query(req.target);
  if (is_upgrade_from_polling(req, q)) co_return PollReply{400, "", ""};
  int protocol = q.eio == "4" ? 4 : q.eio == "3" ? 3 : 0;
  if (protocol == 0) co_return refusal(Refusal::protocol);
  if (q.transport != "polling" && q.transport != "websocket")
    co_return refusal(Refusal::transport_unknown);

  if (!q.has_sid) {
    if (req.method != "GET") co_return refusal(Refusal::bad_method);
    if (q.transport != "polling") co_return refusal(Refusal::bad_request);
    HandshakeRequest hs{req.target, req.cookie, req.peer};
    auto s = open_session(engine, protocol, Transport::polling, std::move(hs));
    if (!s) {
      LOG_DEBUG(kServeLog, "refused a session: too many sessions that have not joined");
      co_return refusal(Refusal::forbidden);
    }
    LOG_DEBUG(kServeLog, "session {} opened (protocol {}, polling)", s->sid, protocol);
    std::vector<Frame> packets;
    {
      std::lock_guard lock(s->mutex);
      packets = take_outbox_locked(*s);
    }
    co_return text_reply(payload_of(protocol, packets));
  }

  auto s = find_session(*engine, q.sid);
  if (!s) co_return refusal(Refusal::session_unknown);
  Transport transport;
  {
    std::lock_guard lock(s->mutex);
    transport = s->transport;
  }
  if (s->protocol != protocol || q.transport != "polling" || transport != Transport::polling)
    co_return refusal(Refusal::bad_request);
  if (req.method == "GET") co_return co_await poll_get(s);
  if (req.method == "POST") co_return poll_post(s, o, req);
  co_return refusal(Refusal::bad_request);
}

std::size_t body_limit_for(Server& server, std::string_view target,
                           std::optional<std::uint64_t> content_length) {
  const auto& engine = server.engine();
  const Options& o = engine->options;
  const Query q = read_query(target);
  std::size_t small = std::min(o.max_payload, o.unjoined_max_payload);
  if (!q.has_sid) return small;
  auto s = find_session(*engine, q.sid);
  if (!s) return small;
  std::size_t limit = 0;
  {
    std::lock_guard lock(s->mutex);
    limit = payload_limit(*s, o);
  }
  if (content_length && *content_length > limit) {
    LOG_DEBUG(kServeLog, "closing session {}: payload too large", s->sid);
    close_session(s, "transport error");
  }
  return limit;
}

SocketIoSlot slot(std::shared_ptr<Server> server, asio::any_io_executor home) {
  SocketIoSlot out;
  out.request = [server](Request request) -> asio::awaitable<Response> {
    PollRequest req;
    req.method = request.method;
    req.target = request.target;
    if (auto v = request.headers.get("Content-Type")) req.content_type = std::string(*v);
    for (auto c : request.headers.all("Cookie")) {
      if (!req.cookie.empty()) req.cookie += "; ";
      req.cookie += c;
    }
    if (auto v = request.headers.get("Upgrade")) req.upgrade_header = iequals(*v, "websocket");
    req.body = std::move(request.body);
    req.peer = request.peer.ip_text();
    auto reply = co_await poll(server, std::move(req));
    Response res;
    res.status = reply.status;
    if (!reply.content_type.empty()) {
      res = http::reply(reply.status, std::move(reply.content_type), std::move(reply.body));
    }
    co_return res;
  };
  out.upgrade = [server, home](std::shared_ptr<Upgrade> up) -> asio::awaitable<void> {
    if (!home || rt::on_worker_of(home)) {
      auto serving = serve_websocket(server, std::move(up));
      co_await std::move(serving);
      co_return;
    }
    // The connection moves to the home worker, with what it had read, and
    // is served there by a task of its own; this one waits for it, so that
    // the connection stays counted as the listener's until it ends.
    auto strand = rt::task_strand_beside(home);
    boost::system::error_code ec;
    up->stream.move_to(strand, ec);
    if (ec) {
      LOG_DEBUG(kServeLog, "a WebSocket could not move to its worker: {}", ec.message());
      co_return;
    }
    auto task = rt::spawn_on_strand(strand, serve_websocket(server, std::move(up)));
    auto joined = task.join();
    (void)co_await std::move(joined);
  };
  out.body_limit = server->options().max_payload;
  out.body_limit_for = [server](const Request& request) {
    return body_limit_for(*server, request.target, request.content_length);
  };
  return out;
}

}  // namespace http::socketio
