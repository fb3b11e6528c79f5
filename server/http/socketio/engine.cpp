/*
 * Runs the session and socket layers of a socket.io server. A handshake enters through
 * open_session, which registers the session and arms its timer; later packets enter through
 * receive, and message packets go on to receive_message, join and the registered handlers.
 * Outgoing packets pass through queue_locked into the session's outbox, which take_outbox_locked
 * empties. The session's mutex guards that outbox, the deadlines and its socket's connected flag,
 * while handlers_mutex guards the socket's handlers. The engine's mutex is taken before a
 * session's, never after, and handlers are called here with none of these locks held.
 */
#include "server/http/socketio/engine.hpp"

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "json/write.hpp"
#include "server/http/socketio/session.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/runtime.hpp"

namespace http::socketio {

namespace {

constexpr char kUnauthorized[] = "Unauthorized";

// Only a polling session is offered the upgrade; one that began on a WebSocket gets an empty
// "upgrades" array. "maxPayload" is sent from protocol 4 on.
std::string open_packet(const SessionState& s, const Options& o) {
  json::Value v = json::Value::object();
  v["sid"] = s.sid;
  v["upgrades"] = json::Value::array();
  if (s.transport == Transport::polling) v["upgrades"].push_back("websocket");
  v["pingInterval"] = static_cast<std::uint64_t>(o.ping_interval.count());
  v["pingTimeout"] = static_cast<std::uint64_t>(o.ping_timeout.count());
  if (s.protocol >= 4) v["maxPayload"] = static_cast<std::uint64_t>(o.max_payload);
  return encode_engine(EngineType::open, json::to_compact(v));
}

std::string message(SocketType type, std::optional<std::uint64_t> id, std::string_view data) {
  return encode_engine(EngineType::message, encode_socket(type, id, data));
}

void notify(SessionState& s) { s.notify(s.changed); }

// The session's timer needs no strand: its handler takes the session's lock.
boost::asio::any_io_executor timer_executor() {
  auto* runtime = rt::Runtime::current();
  if (!runtime) throw std::logic_error("a socket.io session opened outside a runtime");
  return runtime->executor();
}

// The timers of one session: pings, pong and connect time-outs. Runs when
// the session's timer fires, and arms it again for the next deadline. A plain
// timer rather than a task that waits: a session may sit idle for days, and a
// pending timer is all it then needs.
void watch(const std::shared_ptr<SessionState>& s) {
  auto engine = s->engine.lock();
  if (!engine) return;
  const Options& o = engine->options;
  // Carries the verdict out of the locked block: close_session takes s->mutex itself, so it can
  // only be called once this lock is released.
  std::optional<std::string> expire;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed || !s->timer) return;
    auto now = Clock::now();
    // The join deadline is tested first, so a session that has missed both deadlines is closed as
    // a connect timeout.
    if (!s->joined && now >= s->opened + o.connect_timeout) {
      expire = "connect timeout";
    } else if (s->protocol >= 4) {
      // From protocol 4 on the server pings, and pong_deadline is set only while a ping awaits its
      // answer. The two branches therefore exclude each other, and at most one ping is
      // outstanding.
      if (s->pong_deadline && now >= *s->pong_deadline) {
        expire = "ping timeout";
      } else if (!s->pong_deadline && now >= s->ping_due) {
        // A ping that finds the outbox full is lost, and its time-out runs
        // all the same: a client that reads nothing is not alive.
        (void)queue_locked(*s, encode_engine(EngineType::ping));
        s->pong_deadline = now + o.ping_timeout;
        notify(*s);
      }
    } else if (now >= s->client_deadline) {
      expire = "ping timeout";
    }
    if (!expire) {
      // Packets that move a deadline do not touch the timer; it fires at the old time and is armed
      // again here. With the default options a ping leaves at 25 s and the timer is set for 30 s.
      // A pong at 26 s moves ping_due to 51 s; at 30 s nothing has expired, so the next wait runs
      // to 51 s, or to 45 s when the session has not joined.
      Clock::time_point next = s->protocol >= 4 ? (s->pong_deadline ? *s->pong_deadline : s->ping_due)
                                                : s->client_deadline;
      if (!s->joined) next = std::min(next, s->opened + o.connect_timeout);
      // The handler holds the session weakly: a session nobody else holds is
      // gone, and its timer with it.
      s->timer->expires_at(next);
      s->timer->async_wait([weak = std::weak_ptr<SessionState>(s)](const boost::system::error_code& ec) {
        // The cancel in close_session ends the wait with an error. A handler that was already due
        // when the cancel came arrives without one, and watch then stops at s->closed.
        if (ec) return;
        if (auto session = weak.lock()) watch(session);
      });
    }
  }
  if (expire) {
    LOG_DEBUG("vantrel_core::http::socketio", "closing session {}: {}", s->sid, *expire);
    close_session(s, *expire);
  }
}

// The handler is moved out under the lock and called after it, so it runs at most once and may
// itself use the socket. Dropping the other handlers also frees what they captured: one that holds
// its own Socket would otherwise keep the SocketState alive in a cycle.
void dispatch_disconnect(const std::shared_ptr<SocketState>& socket, std::string_view reason) {
  DisconnectHandler handler;
  {
    std::lock_guard lock(socket->handlers_mutex);
    handler = std::move(socket->on_disconnect);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly to keep a
    // second call from finding a handler.
    socket->on_disconnect = nullptr;
    socket->handlers.clear();
    socket->shared_handlers.reset();
  }
  if (handler) handler(reason);
}

std::optional<std::any> authorize(const EngineState& engine, const HandshakeRequest& request) {
  // With no authorize handler set, the answer is a refusal, so no session can join.
  if (!engine.handlers.authorize) return std::nullopt;
  return engine.handlers.authorize(request);
}

// Connects the session's socket when the middleware consented (`data`), else
// answers the join with its refusal. A client whose answer cannot be queued
// would wait for it in vain: its session ends.
void join(const std::shared_ptr<SessionState>& s, const EngineState& engine,
          std::optional<std::any> data) {
  if (!data) {
    std::string refusal;
    // Clients of protocol 4 expect an object with a "message"; older ones get the bare JSON
    // string.
    if (s->protocol >= 4) {
      json::Value v = json::Value::object();
      v["message"] = kUnauthorized;
      refusal = json::to_compact(v);
    } else {
      refusal = json::to_compact(json::Value(kUnauthorized));
    }
    EmitOutcome queued = EmitOutcome::queued;
    {
      std::lock_guard lock(s->mutex);
      // Without this mark or a join, open_session counts the session against its limits again. The
      // session stays open after a refusal, so the client may try again until the connect timeout.
      s->authorized = false;
      queued = queue_locked(*s, message(SocketType::connect_error, std::nullopt, refusal));
    }
    if (queued != EmitOutcome::queued) close_session(s, "transport error");
    return;
  }
  auto socket = std::make_shared<SocketState>();
  socket->session = s;
  socket->id = random_id(12);
  socket->data = std::move(*data);
  EmitOutcome queued = EmitOutcome::queued;
  {
    std::lock_guard lock(s->mutex);
    // The middleware ran without the lock, so the session may have closed meanwhile. A session
    // that already has a socket gets no second one.
    if (s->closed || s->socket) return;
    std::string connect;
    if (s->protocol >= 4) {
      json::Value v = json::Value::object();
      v["sid"] = socket->id;
      connect = json::to_compact(v);
    }
    queued = queue_locked(*s, message(SocketType::connect, std::nullopt, connect));
    // The socket becomes visible only once its CONNECT is in the outbox. Both happen under one
    // lock, so no other thread sees a joined session whose client was not answered, and what the
    // connected handler emits comes after CONNECT.
    if (queued == EmitOutcome::queued) {
      s->socket = socket;
      s->joined = true;
    }
  }
  if (queued != EmitOutcome::queued) {
    close_session(s, "transport error");
    return;
  }
  // Called after the lock is released, because the handler may emit, and emit_shared locks the
  // session again.
  if (engine.handlers.connected) engine.handlers.connected(Socket(socket));
}

// An error returned here makes receive close the session as a parse error. A packet that is well
// formed but has no use, such as an event without a socket, returns success and is ignored.
support::Result<void> receive_message(const std::shared_ptr<SessionState>& s,
                                      const EngineState& engine, std::string_view data) {
  auto packet = decode_socket(data);
  if (!packet) return std::unexpected(packet.error());
  if (packet->nsp != "/") {
    if (packet->type == SocketType::connect) {
      json::Value v = json::Value::object();
      v["message"] = "Invalid namespace";
      std::string text = s->protocol >= 4 ? json::to_compact(v)
                                          : json::to_compact(json::Value("Invalid namespace"));
      // Built by hand because message() takes no namespace. A CONNECT to "/admin" is answered with
      // 4/admin,{"message":"Invalid namespace"} from protocol 4 on, and with 4/admin,"Invalid
      // namespace" before. Other packets for a foreign namespace are dropped.
      std::string body = "4" + packet->nsp + "," + text;
      (void)queue(*s, encode_engine(EngineType::message, body));
    }
    return {};
  }
  std::shared_ptr<SocketState> socket;
  {
    std::lock_guard lock(s->mutex);
    socket = s->socket;
    // A disconnected socket counts as none, so events that were still on their way reach no
    // handler.
    if (socket && !socket->connected) socket.reset();
  }
  switch (packet->type) {
    case SocketType::connect: {
      if (!packet->data_text.empty()) {
        auto auth = json::parse(packet->data_text);
        if (!auth || !auth->is_object()) return support::fail("bad CONNECT data");
      }
      // Protocol 4 clients were joined at their handshake.
      if (s->protocol >= 4 && !socket) join(s, engine, authorize(engine, s->handshake));
      return {};
    }
    case SocketType::disconnect: {
      if (!socket) return {};
      {
        std::lock_guard lock(s->mutex);
        socket->connected = false;
      }
      dispatch_disconnect(socket, "client namespace disconnect");
      return {};
    }
    case SocketType::event: {
      // The form is checked before the socket, so a malformed event ends the session even when
      // nobody would receive it.
      auto value = json::parse(packet->data_text);
      if (!value || !value->is_array() || value->empty() || !(*value)[0].is_string())
        return support::fail("bad EVENT data");
      if (!socket) return {};
      // The payload ["chat","hi",3] gives the name "chat" and the arguments "hi" and 3. The name
      // is element 0, which the loop below skips when it moves the rest out.
      auto name = (*value)[0].get<std::string>();
      Args args;
      args.reserve(value->size() - 1);
      for (std::size_t i = 1; i < value->size(); ++i) args.push_back(std::move((*value)[i]));
      EventHandler handler;
      std::shared_ptr<const EventTable> table;
      {
        // The handler is copied and called after the lock is released, so it may register or
        // replace handlers itself. One set with Socket::on takes precedence over the shared table.
        std::lock_guard lock(socket->handlers_mutex);
        auto it = socket->handlers.find(name);
        if (it != socket->handlers.end()) handler = it->second;
        else table = socket->shared_handlers;
      }
      std::optional<Ack> ack;
      // The test is for presence, not value: an event with id 0 also gets an Ack.
      if (packet->id) ack.emplace(socket, *packet->id);
      if (handler) {
        handler(std::move(args), std::move(ack));
      } else if (table) {
        // The table never changes: it is searched without the lock.
        auto it = table->find(name);
        if (it != table->end()) it->second(Socket(socket), std::move(args), std::move(ack));
      }
      return {};
    }
    case SocketType::ack: {
      // This server asks no acknowledgements of the apps; a well-formed one is
      // ignored.
      auto value = json::parse(packet->data_text);
      if (!value || !value->is_array()) return support::fail("bad ACK data");
      return {};
    }
    default:
      return support::fail("unexpected socket.io packet");
  }
}

}  // namespace

// Writes the random bytes as base64 without padding, 6 bits to a character: 12 bytes give 16
// characters, 15 bytes give 20.
std::string random_id(std::size_t bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 64> raw{};
  if (bytes > raw.size()) throw std::logic_error("random_id: too many bytes");
  if (::getentropy(raw.data(), bytes) != 0)
    throw std::runtime_error("the system random source failed");
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // At most 4 bits remain from the bytes before, so no more than 12 bits of acc matter; older
    // ones may shift out at the top.
    acc = (acc << 8) | raw[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3F]);
    }
  }
  // Left-over bits are padded with zeros on the right. The single byte 0xFF gives 63, "_", and
  // leaves the bits 11, which become 110000, or 48, "w".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

// The smaller of the two limits applies before the join, so a low max_payload is not raised by
// unjoined_max_payload.
std::size_t payload_limit(const SessionState& s, const Options& o) {
  return s.joined ? o.max_payload : std::min(o.max_payload, o.unjoined_max_payload);
}

EmitOutcome queue_locked(SessionState& s, std::string_view packet) {
  // Checked here as well as in the other overload, so that no Frame is allocated for a closed
  // session.
  if (s.closed) return EmitOutcome::not_connected;
  return queue_locked(s, Frame(packet));
}

// The caller holds s.mutex. A packet is either queued whole or dropped, and those already waiting
// are never displaced.
EmitOutcome queue_locked(SessionState& s, Frame packet) {
  if (s.closed) return EmitOutcome::not_connected;
  const std::size_t cost = packet.size() + kPacketUpkeep;
  // The packet count binds every session, the byte count only those not joined. With the default
  // of 4096 packets, the 4097th to wait is refused.
  const bool full = s.outbox.size() >= s.outbox_packets_max ||
                    (!s.joined && s.outbox_bytes + cost > s.unjoined_outbox_bytes_max);
  if (full) {
    // The first loss of a burst reports dropped_first and later ones dropped, until a packet gets
    // through and clears the flag.
    bool first = !s.dropping;
    s.dropping = true;
    return first ? EmitOutcome::dropped_first : EmitOutcome::dropped;
  }
  s.dropping = false;
  s.outbox_bytes += cost;
  s.outbox.push_back(std::move(packet));
  if (!s.dispatching) notify_outgoing(s);
  return EmitOutcome::queued;
}

EmitOutcome queue(SessionState& s, std::string_view packet) {
  std::lock_guard lock(s.mutex);
  return queue_locked(s, packet);
}

// The caller holds s.mutex. The packets come out in the order they were queued, and the byte count
// falls to zero with them.
std::vector<Frame> take_outbox_locked(SessionState& s) {
  std::vector<Frame> out;
  out.swap(s.outbox);
  s.outbox_bytes = 0;
  return out;
}

// Returns null when the limits on unjoined sessions refuse the handshake; the session was then
// never registered.
std::shared_ptr<SessionState> open_session(const std::shared_ptr<EngineState>& engine,
                                           int protocol, Transport transport,
                                           HandshakeRequest handshake) {
  const Options& o = engine->options;
  auto s = std::make_shared<SessionState>();
  s->engine = engine;
  s->protocol = protocol;
  s->transport = transport;
  s->handshake = std::move(handshake);
  s->opened = Clock::now();
  s->ping_due = s->opened + o.ping_interval;
  s->client_deadline = s->opened + o.ping_interval + o.ping_timeout;
  s->outbox_packets_max = o.outgoing_packets;
  s->unjoined_outbox_bytes_max = o.unjoined_outgoing_bytes;
  // The token first: the limits below keep out those who have none, and
  // must not lock out those who have one.
  std::optional<std::any> authorization = authorize(*engine, s->handshake);
  s->authorized = authorization.has_value();
  {
    std::lock_guard lock(engine->mutex);
    if (!s->authorized) {
      std::size_t total = 0, from_peer = 0;
      for (const auto& [id, other] : engine->sessions) {
        std::lock_guard other_lock(other->mutex);
        // Joined sessions, and those whose last check succeeded, take no place in the limits.
        if (other->joined || other->authorized) continue;
        ++total;
        // A peer of unknown address counts toward the total only; otherwise all such peers would
        // share one allowance.
        if (!s->handshake.peer.empty() && other->handshake.peer == s->handshake.peer) ++from_peer;
      }
      // The new session is not in the map yet, so with a limit of 16 per peer the 16th is admitted
      // and the 17th refused.
      if (total >= o.unjoined_total || from_peer >= o.unjoined_per_peer) return nullptr;
    }
    // The search and the insertion share one hold of the engine's mutex, so two handshakes cannot
    // settle on the same sid.
    do {
      s->sid = random_id(15);
    } while (engine->sessions.contains(s->sid));
    engine->sessions.emplace(s->sid, s);
  }
  (void)queue(*s, open_packet(*s, o));
  // The older protocol joins "/" with the handshake itself, on the check
  // just made.
  if (protocol < 4) join(s, *engine, std::move(authorization));
  {
    std::lock_guard lock(s->mutex);
    s->timer.emplace(timer_executor());
  }
  // The join above may already have closed the session; watch then sees s->closed and arms
  // nothing.
  watch(s);
  return s;
}

// Returns null for an unknown sid. The session found may already be closed, since close_session
// sets the flag before it erases the entry.
std::shared_ptr<SessionState> find_session(const EngineState& engine, std::string_view sid) {
  std::lock_guard lock(engine.mutex);
  auto it = engine.sessions.find(std::string(sid));
  return it == engine.sessions.end() ? nullptr : it->second;
}

void released(std::size_t bytes) {
  // Large frees are rare (a client that read nothing for a long time); the
  // allocator is asked to give their pages back only after enough of them.
  static std::atomic<std::size_t> since_trim{0};
  constexpr std::size_t kTrimAfter = 4u << 20;
  // fetch_add returns the count before the addition, so bytes is added again to get the new one.
  // Frees of 3 MiB and then 2 MiB reach 5 MiB, pass the 4 MiB mark on the second call and start
  // the count anew. Relaxed order is enough because the count guards no other data.
  if (since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
  since_trim.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// May be called repeatedly and from several threads: the first call to set closed does the work
// and its reason stands, the others return.
void close_session(const std::shared_ptr<SessionState>& s, std::string_view reason) {
  std::shared_ptr<SocketState> socket;
  // What nobody will collect is freed now, not when the last holder of the
  // session lets go.
  std::vector<Frame> unsent;
  std::size_t unsent_bytes = 0;
  {
    std::lock_guard lock(s->mutex);
    if (s->closed) return;
    s->closed = true;
    s->close_reason = std::string(reason);
    // A socket that was disconnected earlier has had its handler run, so only one still connected
    // is passed on to dispatch_disconnect.
    if (s->socket && s->socket->connected) {
      s->socket->connected = false;
      socket = s->socket;
    }
    // Swapped out so that the packets are freed after the lock is released.
    unsent.swap(s->outbox);
    unsent_bytes = s->outbox_bytes;
    s->outbox_bytes = 0;
    // Its handler lets the session go now, not at the next deadline.
    if (s->timer) s->timer->cancel();
    notify_all(*s);
  }
  unsent.clear();
  if (unsent_bytes > 0) released(unsent_bytes);
  if (auto engine = s->engine.lock()) {
    // Taken only after the session's mutex is released: open_session locks the engine first and
    // then sessions, and the opposite order here could deadlock.
    std::lock_guard lock(engine->mutex);
    engine->sessions.erase(s->sid);
  }
  // The handler runs last, when the session has already left the map and session_count no longer
  // includes it.
  if (socket) dispatch_disconnect(socket, reason);
}

// Takes one decoded packet of a session. On an error the session has already been closed when the
// caller gets the result, except when the engine itself is gone.
support::Result<void> receive(const std::shared_ptr<SessionState>& s, const EnginePacket& p) {
  auto engine = s->engine.lock();
  if (!engine) return support::fail("the server is gone");
  const Options& o = engine->options;
  support::Result<void> result;
  switch (p.type) {
    case EngineType::close:
      close_session(s, "transport close");
      return {};
    case EngineType::ping: {
      std::lock_guard lock(s->mutex);
      // Before protocol 4 the client pings, and each ping gives it a new term, 30 s with the
      // default options. From protocol 4 on a client's ping is answered but extends nothing.
      if (s->protocol < 4) s->client_deadline = Clock::now() + o.ping_interval + o.ping_timeout;
      // A client that pings without reading gets no more pongs than fit.
      (void)queue_locked(*s, encode_engine(EngineType::pong, p.data));
      return {};
    }
    case EngineType::pong: {
      std::lock_guard lock(s->mutex);
      // A pong that answers no outstanding ping is ignored, so it cannot postpone the next one.
      if (s->protocol >= 4 && s->pong_deadline) {
        s->pong_deadline.reset();
        s->ping_due = Clock::now() + o.ping_interval;
        notify(*s);
      }
      return {};
    }
    case EngineType::message:
      result = receive_message(s, *engine, p.data);
      break;
    case EngineType::noop:
      return {};
    default:
      result = support::fail("unexpected Engine.IO packet");
      break;
  }
  if (!result) {
    LOG_DEBUG("vantrel_core::http::socketio", "closing session {}: {}", s->sid,
              result.error().message());
    close_session(s, "parse error");
  }
  return result;
}

// Ack

Ack::Ack(std::weak_ptr<SocketState> socket, std::uint64_t id) : socket_(std::move(socket)), id_(id) {}
// Written out because a defaulted move would leave used_ unset in the source. Marking it used
// keeps one answer from being sent through two objects.
Ack::Ack(Ack&& other) noexcept
    : socket_(std::move(other.socket_)), id_(other.id_), used_(other.used_) {
  other.used_ = true;
}
Ack& Ack::operator=(Ack&& other) noexcept {
  socket_ = std::move(other.socket_);
  id_ = other.id_;
  used_ = other.used_;
  other.used_ = true;
  return *this;
}
Ack::~Ack() = default;

bool Ack::operator()(const Args& values) {
  if (used_) return false;
  // Set before anything can fail, so an answer that could not be queued cannot be tried again.
  used_ = true;
  auto socket = socket_.lock();
  if (!socket) return false;
  auto session = socket->session.lock();
  if (!session) return false;
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const auto& v : values) w.value(v);
  w.end_array();
  // The JSON is written before this lock is taken, which keeps large answers from holding up the
  // session.
  std::lock_guard lock(session->mutex);
  if (!socket->connected) return false;
  return queue_locked(*session, message(SocketType::ack, id_, text)) == EmitOutcome::queued;
}

// Socket

std::string_view describe(EmitOutcome outcome) {
  switch (outcome) {
    case EmitOutcome::queued: return "queued";
    case EmitOutcome::dropped_first:
    case EmitOutcome::dropped: return "the outgoing queue of the session is full";
    case EmitOutcome::not_connected: return "the socket is not connected";
  }
  return "unknown";
}

const std::string& Socket::id() const { return state_->id; }
const std::any& Socket::data() const { return state_->data; }

void Socket::on(std::string event, EventHandler handler) {
  std::lock_guard lock(state_->handlers_mutex);
  // A second handler for the same event replaces the first.
  state_->handlers[std::move(event)] = std::move(handler);
}

void Socket::on_events(std::shared_ptr<const EventTable> table) {
  std::lock_guard lock(state_->handlers_mutex);
  state_->shared_handlers = std::move(table);
}

void Socket::on_disconnect(DisconnectHandler handler) {
  std::lock_guard lock(state_->handlers_mutex);
  state_->on_disconnect = std::move(handler);
}

// Frame

// The frame's head and text follow the block in the same allocation.
struct Frame::Block {
  std::atomic<std::size_t> refs{1};
  std::size_t head = 0;  // the frame head's bytes; 0 for a text sent in pieces
  std::size_t size = 0;  // the text's bytes
  // The first byte past the block's own fields. The constructor allocates room for the head and
  // text there.
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

// A text of 5 bytes gets the head 0x81 0x05 and makes a frame of 7 bytes. One of 300 bytes gets
// 0x81, 126, 0x01, 0x2C, since 300 is 0x012C. One of 5000 bytes exceeds kFrameTextMax, keeps head
// at 0 and has no single frame.
Frame::Frame(std::string_view text) {
  // The head of an unmasked final text frame: FIN and the text opcode, then
  // the length in 7 bits, or 126 and 16 bits (one frame never needs 64).
  static_assert(kFrameTextMax <= 0xFFFF);
  std::array<char, 4> head{};
  std::size_t head_size = 0;
  if (text.size() <= kFrameTextMax) {
    head[0] = static_cast<char>(0x81);
    if (text.size() < 126) {
      head[1] = static_cast<char>(text.size());
      head_size = 2;
    } else {
      head[1] = 126;
      head[2] = static_cast<char>((text.size() >> 8) & 0xFF);
      head[3] = static_cast<char>(text.size() & 0xFF);
      head_size = 4;
    }
  }
  void* raw = ::operator new(sizeof(Block) + head_size + text.size());
  block_ = new (raw) Block;
  block_->head = head_size;
  block_->size = text.size();
  std::memcpy(block_->bytes(), head.data(), head_size);
  // An empty string_view may hold a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(block_->bytes() + head_size, text.data(), text.size());
}

Frame::Frame(const Frame& other) noexcept : block_(other.block_) {
  // Relaxed order is enough: the other Frame holds a reference, so the block cannot go away during
  // the copy.
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Frame& Frame::operator=(const Frame& other) noexcept {
  // The new block is referenced before the old one is released, when copy goes out of scope;
  // assigning a Frame to itself is therefore harmless.
  Frame copy(other);
  std::swap(block_, copy.block_);
  return *this;
}

Frame& Frame::operator=(Frame&& other) noexcept {
  Frame taken(std::move(other));
  std::swap(block_, taken.block_);
  return *this;
}

Frame::~Frame() {
  // The last Frame to let go frees the block. The acquire and release order makes the other
  // threads' use of it happen before the delete.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
}

std::string_view Frame::text() const {
  if (!block_) return {};
  return {block_->bytes() + block_->head, block_->size};
}

std::string_view Frame::frame() const {
  // An empty text still has a head of 2 bytes and so a frame; only a default, moved-from or too
  // long Frame has none.
  if (!block_ || block_->head == 0) return {};
  return {block_->bytes(), block_->head + block_->size};
}

Frame encode_shared(std::string_view event, const Args& args) { return Frame(encode_event(event, args)); }

// Writes the name and arguments as one array, such as ["chat","hi",3], without an id, so no
// acknowledgement is asked for.
std::string encode_event(std::string_view event, const Args& args) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.string(event);
  for (const auto& v : args) w.value(v);
  w.end_array();
  return message(SocketType::event, std::nullopt, text);
}

EmitOutcome Socket::emit(std::string_view event, const Args& args) {
  // Only spares the work of encoding for a session that is gone; the check that counts is made
  // under the lock in emit_shared.
  if (state_->session.expired()) return EmitOutcome::not_connected;
  return emit_encoded(encode_event(event, args));
}

EmitOutcome Socket::emit_encoded(std::string packet) { return emit_shared(Frame(packet)); }

EmitOutcome Socket::emit_shared(const Frame& packet) {
  auto session = state_->session.lock();
  if (!session) return EmitOutcome::not_connected;
  std::lock_guard lock(session->mutex);
  if (!state_->connected) return EmitOutcome::not_connected;
  // Queues a copy of the Frame, which shares the caller's block instead of copying the text.
  return queue_locked(*session, packet);
}

// Does nothing when the socket is already disconnected or its session closed, so the disconnect
// handler is not run twice.
void Socket::disconnect() {
  auto session = state_->session.lock();
  if (!session) return;
  bool told = false;
  {
    std::lock_guard lock(session->mutex);
    if (!state_->connected || session->closed) return;
    // Cleared under the same lock that queues DISCONNECT, so no event or acknowledgement of this
    // socket can follow that packet. It also keeps the later close_session from running the
    // handler again.
    state_->connected = false;
    told = queue_locked(*session, message(SocketType::disconnect, std::nullopt, {})) ==
           EmitOutcome::queued;
    session->close_after_flush = true;
  }
  dispatch_disconnect(state_, "server namespace disconnect");
  // A client that cannot be told is let go at once.
  if (!told) close_session(session, "server namespace disconnect");
}

bool Socket::connected() const {
  auto session = state_->session.lock();
  if (!session) return false;
  std::lock_guard lock(session->mutex);
  return state_->connected && !session->closed;
}

// Server

Server::Server(Options options, Handlers handlers)
    : engine_(std::make_shared<EngineState>(options, std::move(handlers))) {}

// engine_ is still held here, so close_session can reach the engine and erase each session. Once
// the engine is gone, sessions held elsewhere get an error from receive, and watch stops arming
// their timers.
Server::~Server() { close_all(); }

const Options& Server::options() const { return engine_->options; }

std::size_t Server::session_count() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->sessions.size();
}

void Server::close_all() {
  // The sessions are copied out first because close_session locks the engine's mutex and erases
  // from this map. A session opened after the copy is not closed by this call.
  std::vector<std::shared_ptr<SessionState>> all;
  {
    std::lock_guard lock(engine_->mutex);
    for (auto& [id, s] : engine_->sessions) all.push_back(s);
  }
  for (auto& s : all) close_session(s, "server shutting down");
}

}  // namespace http::socketio
