#pragma once
// Idle keep-alive connections to the driver program, kept per port for the
// next request to the same port. A connection idle for longer than the limit
// is not handed out again; it is closed when the pool next looks, and always
// outside the pool's lock, so that a slow close never holds up another task.
//
// Thread safety: distinct objects: safe; a shared object: safe, any number of
// tasks may take and give at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "server/runtime/locking.hpp"

namespace driver {

class IdlePool {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  explicit IdlePool(std::chrono::steady_clock::duration limit) : limit_(limit) {}

  // The longest-kept connection to `port` that is still within the
  // limit, taken out of the pool; none when there is no such connection.
  std::optional<Socket> take(std::uint16_t port);
  // Keeps `socket`, a connection to `port` that can carry another request.
  void give(std::uint16_t port, Socket socket);

 private:
  struct Idle {
    std::uint16_t port;
    Socket socket;
    std::chrono::steady_clock::time_point since;
  };

  const std::chrono::steady_clock::duration limit_;
  rt::detail::Mutex mutex_;
  std::vector<Idle> idle_ VANTREL_GUARDED_BY(mutex_);
};

}  // namespace driver
