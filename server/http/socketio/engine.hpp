#pragma once
// A socket.io server with one namespace, "/", written for this system: the
// Engine.IO session layer (protocols 3 and 4, long-polling and WebSocket, the
// upgrade from one to the other, pings) and the socket layer on top of it
// (protocols 4 and 5: connecting with a middleware check, events,
// acknowledgements, disconnecting).
//
// This header holds what the users of the server see; the HTTP side that
// serves requests on a connection is in serve.hpp, which needs Beast.
//
// Threads: sessions are served on the runtime's workers. Handlers of a socket
// run on the task of the connection that carried the packet, one packet after
// the other, so the events of one socket reach them in order. `Socket::emit`
// and acknowledgements only queue a packet and may be called from any thread.

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/fwd.hpp"

namespace http::socketio {

struct Options {
  std::chrono::milliseconds ping_interval{25'000};
  std::chrono::milliseconds ping_timeout{5'000};
  // A session that has not joined "/" by then is closed.
  std::chrono::milliseconds connect_timeout{45'000};
  // The largest payload (HTTP body or WebSocket message) of a session whose
  // socket has joined "/".
  std::size_t max_payload = 100'000'000;
  // Until a session has joined "/" with the middleware's consent, anyone who
  // can reach the port holds it: it gets small payloads only, and only so many
  // such sessions may exist, per peer address and in all. A handshake that
  // carries a valid token is never refused by these counts and takes no place
  // in them.
  std::size_t unjoined_max_payload = 65'536;
  std::size_t unjoined_per_peer = 16;
  std::size_t unjoined_total = 256;
  // Packets waiting to go out to one session, of every kind (events,
  // acknowledgements, pongs, pings, refusals); one past it is dropped.
  std::size_t outgoing_packets = 4'096;
  // The bytes that may wait for a session that has not joined "/".
  std::size_t unjoined_outgoing_bytes = 65'536;
};

// What the middleware sees of the request that opened the Engine.IO session.
struct HandshakeRequest {
  std::string target;  // the request target: path and query
  std::string cookie;  // the Cookie header, empty when none
  std::string peer;    // the peer's address, empty when unknown
};

using Args = std::vector<json::Value>;

struct SessionState;
struct SocketState;

// The one-shot answer to an event that asked for an acknowledgement. Calling it
// sends the values once; dropping it uncalled sends nothing.
class Ack {
 public:
  Ack(std::weak_ptr<SocketState> socket, std::uint64_t id);
  Ack(Ack&&) noexcept;
  Ack& operator=(Ack&&) noexcept;
  Ack(const Ack&) = delete;
  Ack& operator=(const Ack&) = delete;
  ~Ack();

  // False when the socket is gone or the values cannot be written.
  bool operator()(const Args& values);
  std::uint64_t id() const { return id_; }

 private:
  std::weak_ptr<SocketState> socket_;
  std::uint64_t id_ = 0;
  bool used_ = false;
};

enum class EmitOutcome : std::uint8_t {
  queued,
  // The session's outgoing queue is full. `dropped_first` is the first packet
  // lost since the last one that got through, so a caller can log each burst
  // once; `dropped` the ones after it.
  dropped_first,
  dropped,
  not_connected,
};

std::string_view describe(EmitOutcome outcome);

// The packet of one event with its arguments as sockets write it: an event
// that goes to many sockets is written out once.
std::string encode_event(std::string_view event, const Args& args);

// One Engine.IO packet ready to leave, built once: its text and, when the
// text fits one WebSocket frame (kFrameTextMax), that whole frame, head and
// text together, which a WebSocket writes as it stands. Immutable: copies
// share one block, so a packet queued for many sockets is held once and
// queuing it copies nothing.
class Frame {
 public:
  // The longest text sent as one frame; a longer one leaves in pieces of
  // this size, as the WebSocket layer fragments its messages.
  static constexpr std::size_t kFrameTextMax = 4096;

  Frame() = default;
  explicit Frame(std::string_view text);
  Frame(const Frame& other) noexcept;
  Frame(Frame&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Frame& operator=(const Frame& other) noexcept;
  Frame& operator=(Frame&& other) noexcept;
  ~Frame();

  std::string_view text() const;
  // The one WebSocket text frame that carries the text; empty when the text
  // is longer than kFrameTextMax (or for an empty Frame).
  std::string_view frame() const;
  std::size_t size() const { return text().size(); }

 private:
  struct Block;
  Block* block_ = nullptr;
};

// `encode_event` as a Frame, for an event sent to many sockets.
Frame encode_shared(std::string_view event, const Args& args);

using EventHandler = std::function<void(Args args, std::optional<Ack> ack)>;
using DisconnectHandler = std::function<void(std::string_view reason)>;

class Socket;
// Event handlers that the sockets of a server share, each told the socket
// its event came on: an idle socket then holds one pointer to them rather
// than a copy of each.
using SharedEventHandler = std::function<void(const Socket& socket, Args args, std::optional<Ack> ack)>;
using EventTable = std::unordered_map<std::string, SharedEventHandler>;

// A shared handle of one socket of "/". Copies share the socket.
class Socket {
 public:
  explicit Socket(std::shared_ptr<SocketState> state) : state_(std::move(state)) {}

  // 16 characters of URL-safe base64 from the system random source.
  const std::string& id() const;
  // What the middleware stored.
  const std::any& data() const;

  // Register before the connect handler returns; later packets find them.
  void on(std::string event, EventHandler handler);
  void on_disconnect(DisconnectHandler handler);
  // Events that no handler of `on` takes go to `table`, which must not
  // change afterwards. Set it before the connect handler returns.
  void on_events(std::shared_ptr<const EventTable> table);

  EmitOutcome emit(std::string_view event, const Args& args);
  // Sends a packet made by `encode_event`.
  EmitOutcome emit_encoded(std::string packet);
  // Sends a packet made by `encode_shared`, shared with the other sockets
  // it goes to.
  EmitOutcome emit_shared(const Frame& packet);
  // Sends DISCONNECT to the app, runs the disconnect handler ("server
  // namespace disconnect") and closes the session once that packet is out.
  void disconnect();
  bool connected() const;

  const std::shared_ptr<SocketState>& state() const { return state_; }

 private:
  std::shared_ptr<SocketState> state_;
};

struct Handlers {
  // Runs at every handshake, before the limits on sessions that have not
  // joined, and at every attempt to join "/": the value to keep on the
  // socket, or nothing to refuse the join with CONNECT_ERROR "Unauthorized".
  // (The older protocol joins with its handshake: one check serves both.)
  std::function<std::optional<std::any>(const HandshakeRequest&)> authorize;
  // Runs once for each socket that passed the middleware.
  std::function<void(Socket)> connected;
};

struct EngineState;

class Server {
 public:
  Server(Options options, Handlers handlers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Options& options() const;
  // Sessions open right now.
  std::size_t session_count() const;
  // Closes every session.
  void close_all();

  const std::shared_ptr<EngineState>& engine() const { return engine_; }

 private:
  std::shared_ptr<EngineState> engine_;
};

}  // namespace http::socketio
