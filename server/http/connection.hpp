#pragma once
// Internal to the listener: one accepted connection and the register of
// connections that have not yet sent a complete request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/http/peer.hpp"
#include "server/http/router.hpp"
#include "server/http/serve.hpp"
#include "server/http/stream.hpp"

namespace http::detail {

inline constexpr const char* kTarget = "vantrel_core::http";
// The largest request head: an HTTP/1.1 head, or the header list of an
// HTTP/2 stream counted as HTTP/2 counts it (name, value and 32 per field).
inline constexpr std::size_t kHeaderLimit = 16 * 1024;

class Conn;

// The register of open connections that wait for their client: those that
// have not yet sent a complete request (held to a limit, oldest pushed out
// first), and every connection between requests, ordered by how long it has
// waited. When descriptors run out, the longest-waiting go first, whatever
// they sent before.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  Gate(std::size_t limit, std::size_t connections, boost::asio::any_io_executor ex)
      : limit_(limit), connections_(connections), ex_(std::move(ex)) {}
  // Registers a new connection, idle and unproven; pushes out the oldest
  // unproven one when their limit is passed, and the longest idle one when
  // that of all connections is.
  std::uint64_t enter(std::shared_ptr<Conn> conn);
  void leave(std::uint64_t ticket);
  // The connection sent a complete request: it no longer counts against the
  // limit of unproven connections.
  void proven(std::uint64_t ticket);
  // The connection waits for its client's next request (true), or serves one.
  void idle(std::uint64_t ticket, bool idle);
  // Closes up to `count` of the connections that have been idle longest;
  // how many it closed.
  std::size_t evict_idle(std::size_t count);
  std::size_t waiting() const;
  std::size_t idle_count() const;
  // A connection ended: what it held goes back to the system soon after
  // (once for every burst of ends).
  void ended();

 private:
  // The idle connections are a list threaded through their entries, longest
  // idle first: a connection goes idle and busy again with every request it
  // serves, and that must not cost an allocation.
  struct Entry {
    std::weak_ptr<Conn> conn;
    bool unproven = true;
    bool idle = false;
    std::uint64_t prev = 0;  // tickets of the idle neighbours; 0: none
    std::uint64_t next = 0;
  };
  static void kick_later(std::weak_ptr<Conn> conn, const char* reason);
  void link_idle(std::uint64_t ticket, Entry& e);
  void unlink_idle(Entry& e);

  mutable std::mutex mutex_;
  std::size_t limit_;
  std::size_t connections_;
  boost::asio::any_io_executor ex_;
  std::atomic<bool> trim_pending_{false};
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::uint64_t, std::uint64_t> unproven_;  // ticket -> ticket, oldest first
  std::uint64_t idle_head_ = 0;  // longest idle
  std::uint64_t idle_tail_ = 0;
  std::size_t idle_count_ = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Stream stream, PeerAddress peer, std::shared_ptr<const Router> router, ServeLimits limits,
       boost::asio::any_io_executor strand, std::shared_ptr<Gate> gate);
  ~Conn();

  Stream stream;
  const PeerAddress peer;
  const std::shared_ptr<const Router> router;
  const ServeLimits limits;
  const boost::asio::any_io_executor strand;

  // Ends the connection after `after` unless disarmed (or armed anew) first.
  // Cheap enough for every request: the timer is set again only when the new
  // deadline comes before the one it waits for.
  void arm(std::chrono::milliseconds after, const char* reason);
  void disarm() { due_ = std::chrono::steady_clock::time_point::max(); }
  // Shuts the socket down so that every pending operation ends. On the strand.
  void kick(const char* reason);
  // The connection sent a complete request.
  void proven();
  // The connection waits for its client's next request, or serves one.
  void idle(bool idle);
  void admit(std::uint64_t ticket) { ticket_ = ticket; }

  // Why an operation failed: the reason of a kick, else the error's text.
  std::string why(const boost::system::error_code& ec) const;
  bool kicked() const { return kick_reason_ != nullptr; }

 private:
  void wait_deadline();
  void deadline_reached();

  boost::asio::steady_timer deadline_;
  // When the connection ends (max: never) and why. The timer may wait for an
  // earlier time; it then looks again.
  std::chrono::steady_clock::time_point due_ = std::chrono::steady_clock::time_point::max();
  const char* due_reason_ = nullptr;
  bool deadline_waiting_ = false;
  std::uint64_t deadline_generation_ = 0;
  std::shared_ptr<Gate> gate_;
  std::uint64_t ticket_ = 0;
  const char* kick_reason_ = nullptr;
};

// A connection that a request asked to switch protocols, for its taker.
struct Handover {
  const UpgradeHandler* to = nullptr;
  std::shared_ptr<Upgrade> up;
};

// Serve the connection with HTTP/1.1 (keep-alive and upgrades) or HTTP/2;
// `buffer` holds the bytes already read. An upgrade is given back rather than
// served from inside: the connection it becomes may last for days, and must
// not keep what serving HTTP held (the parser, the last request).
boost::asio::awaitable<std::optional<Handover>> serve_http1(std::shared_ptr<Conn> conn,
                                                            boost::beast::flat_buffer buffer);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer);

// Runs a handler, turning an escaped exception into a 500.
boost::asio::awaitable<Response> run_handler(const Handler& handler, Request request);

}  // namespace http::detail
