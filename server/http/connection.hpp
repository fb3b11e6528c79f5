#pragma once
// Internal to the listener: one accepted connection and the register of
// connections that have not yet sent a complete request.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

class Conn;

// Connections waiting for their first complete request head, oldest first.
class Gate {
 public:
  explicit Gate(std::size_t limit) : limit_(limit) {}
  // Registers a connection; pushes out the oldest when the limit is passed.
  std::uint64_t enter(std::shared_ptr<Conn> conn);
  void leave(std::uint64_t ticket);
  // Closes the oldest waiting connection; false when there is none.
  bool evict_oldest();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::size_t limit_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Conn>> waiting_;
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

  // Ends the connection after `after` unless disarmed first.
  void arm(std::chrono::milliseconds after, const char* reason);
  void disarm();
  // Shuts the socket down so that every pending operation ends. On the strand.
  void kick(const char* reason);
  // The connection sent a complete request: it leaves the gate.
  void proven();
  void admit(std::uint64_t ticket) { ticket_ = ticket; }

  // Why an operation failed: the reason of a kick, else the error's text.
  std::string why(const boost::system::error_code& ec) const;
  bool kicked() const { return kick_reason_ != nullptr; }

 private:
  boost::asio::steady_timer deadline_;
  std::shared_ptr<Gate> gate_;
  std::uint64_t ticket_ = 0;
  const char* kick_reason_ = nullptr;
};

// Serve the connection with HTTP/1.1 (keep-alive and upgrades) or HTTP/2;
// `buffer` holds the bytes already read.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Conn> conn, boost::beast::flat_buffer buffer);

// Runs a handler, turning an escaped exception into a 500.
boost::asio::awaitable<Response> run_handler(const Handler& handler, Request request);

}  // namespace http::detail
