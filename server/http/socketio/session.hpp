#pragma once
// Inside the socket.io server: the state of the engine, of each Engine.IO
// session and of its socket, and the steps that the HTTP side calls. Only the
// server's own files include this.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/http/socketio/engine.hpp"
#include "server/http/socketio/packet.hpp"
#include "server/runtime/wait.hpp"

namespace http::socketio {

using Clock = std::chrono::steady_clock;

enum class Transport : std::uint8_t { polling, websocket };

struct EngineState {
  EngineState(Options o, Handlers h) : options(o), handlers(std::move(h)) {}
  const Options options;
  const Handlers handlers;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<SessionState>> sessions;
};

struct SocketState {
  std::weak_ptr<SessionState> session;
  std::string id;
  std::any data;
  // Written by the connect handler before the socket reads its first event,
  // read by the connection task that dispatches events; the lock covers a
  // handler registered later from elsewhere.
  std::mutex handlers_mutex;
  std::unordered_map<std::string, EventHandler> handlers;
  std::shared_ptr<const EventTable> shared_handlers;
  DisconnectHandler on_disconnect;
  // Guarded by the session's mutex.
  bool connected = true;
};

// Everything below `mutex` is guarded by it (Core::mutex).
struct SessionState final : rt::detail::Core {
  std::weak_ptr<EngineState> engine;
  std::string sid;
  int protocol = 4;
  HandshakeRequest handshake;
  Clock::time_point opened;

  Transport transport = Transport::polling;
  // A WebSocket of this session has sent its probe: a waiting poll is let go
  // with a NOOP so that the client can finish the upgrade.
  bool probing = false;
  bool upgraded_from_polling = false;
  bool closed = false;
  std::string close_reason;
  // Close once the outgoing queue has been written (after a server-side
  // disconnect of the socket).
  bool close_after_flush = false;
  bool poll_waiting = false;
  // A write to the WebSocket is under way, by its reader or its writer: the
  // other one leaves the outbox alone until it ends.
  bool writing = false;
  // The WebSocket's reader is handing a packet to the handlers and writes
  // what they queue itself once they return: queuing wakes nobody meanwhile.
  bool dispatching = false;
  // Engine.IO packets as text. Everything the server says to the client waits
  // here, so every packet counts against the limits: a client that sends but
  // never reads must not make the server hold more for it.
  // A vector, taken whole by the writers: an empty one holds no memory,
  // unlike a deque, and most sessions have nothing queued most of the time.
  // A packet sent to many sessions is one Frame that all their outboxes share.
  std::vector<Frame> outbox;
  // What the outbox holds, the packets' texts with their upkeep.
  std::size_t outbox_bytes = 0;
  // Copied from the options at the opening.
  std::size_t outbox_packets_max = 0;
  std::size_t unjoined_outbox_bytes_max = 0;
  bool dropping = false;
  // What the session's tasks wait for. `changed`: the state of the session
  // (closed, pings, the upgrade) moved on. `outgoing`: a packet was queued,
  // or the session closed or switched transports, which the writers (a
  // waiting poll, the WebSocket's writer and watchdog) follow. Kept apart so
  // that a packet queued wakes only what writes it.
  rt::detail::Event changed;
  rt::detail::Event outgoing;
  // The WebSocket's writer and watchdog, which are no waiting tasks: called
  // with the lock held at every notification of `outgoing` (notify_outgoing),
  // it has the connection look at the outbox and the session's state. Empty
  // while the session has no WebSocket.
  std::function<void()> wake_writer;

  // Pings. Protocol 4: the server pings at `ping_due` and waits for the pong
  // until `pong_deadline`. Protocol 3: the client pings, and the session ends
  // when none has come by `client_deadline`. `timer` is armed for the
  // earliest of them and of the connect time-out; a change that puts one
  // later needs no new arming, the timer looks again when it fires.
  std::optional<boost::asio::steady_timer> timer;
  Clock::time_point ping_due;
  std::optional<Clock::time_point> pong_deadline;
  Clock::time_point client_deadline;

  std::shared_ptr<SocketState> socket;
  bool joined = false;
  // The middleware consented at the handshake: the client holds a valid
  // token, so the limits on sessions that have not joined do not apply.
  bool authorized = false;
};

// What one queued packet costs beyond its text (the block that holds it and
// its place in the queue), as counted against the limits; a shared packet is
// counted whole for every session it waits for.
inline constexpr std::size_t kPacketUpkeep = 32;

// A new id of `bytes` random bytes from the system random source, in URL-safe
// base64 without padding.
std::string random_id(std::size_t bytes);

// Creates a session, registers it and arms its timer; the open packet
// (and, for protocol 3, the join of "/") is queued. Nothing when the limits
// of sessions that have not joined refuse it.
std::shared_ptr<SessionState> open_session(const std::shared_ptr<EngineState>& engine,
                                           int protocol, Transport transport,
                                           HandshakeRequest handshake);
std::shared_ptr<SessionState> find_session(const EngineState& engine, std::string_view sid);

// Ends a session once: drops what it had not sent, wakes its waiters,
// unregisters it and runs the disconnect handler of its socket with `reason`.
void close_session(const std::shared_ptr<SessionState>& session, std::string_view reason);

// Acts on one packet from the client. An error closes the session ("parse
// error") and is given back.
support::Result<void> receive(const std::shared_ptr<SessionState>& session,
                              const EnginePacket& packet);

// The largest payload the session accepts right now.
std::size_t payload_limit(const SessionState& session, const Options& options);

// Queues one packet, unless the session's outbox is full: at most
// `outgoing_packets` packets, and while the session has not joined at most
// `unjoined_outgoing_bytes` of them with their upkeep.
EmitOutcome queue_locked(SessionState& session, Frame packet);
EmitOutcome queue_locked(SessionState& session, std::string_view packet);
EmitOutcome queue(SessionState& session, std::string_view packet);

// Notes that `bytes` of packets were freed; after enough of them the
// allocator is asked to return its free pages to the system.
void released(std::size_t bytes);

// Takes every queued packet, with the lock held.
std::vector<Frame> take_outbox_locked(SessionState& session);

// Wakes the followers of both events: a change every task of the session
// cares about. With the lock held.
// Wakes the writers: a packet was queued, or the session closed or switched
// transports. With the lock held.
inline void notify_outgoing(SessionState& session) {
  session.notify(session.outgoing);
  if (session.wake_writer) session.wake_writer();
}

inline void notify_all(SessionState& session) {
  session.notify(session.changed);
  notify_outgoing(session);
}

// Waits (with the lock released) until `ready` holds when checked under the
// lock, looking again at every change of `event` (a member of the session).
// Name the predicate before awaiting this.
template <class Ready>
boost::asio::awaitable<void> wait_until(std::shared_ptr<SessionState> session,
                                        rt::detail::Event SessionState::*event, Ready ready) {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(session->mutex);
      if (ready(*session)) co_return;
      seen = ((*session).*event).generation;
    }
    co_await rt::detail::wait_change(session, (*session).*event, seen);
  }
}

}  // namespace http::socketio
