/*
 * Keeps idle sockets in one list, in the order they were given, and lets each take both search it
 * for a port and sweep out the expired ones of every port.
 */
#include "server/driver/idle_pool.hpp"

#include <utility>

namespace driver {

std::optional<IdlePool::Socket> IdlePool::take(std::uint16_t port) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<Socket> found;
  std::vector<Socket> expired;  // closed when this returns, with the lock let go
  {
    rt::detail::UniqueLock lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      // Tested before the port, so that an expired match is closed, not handed out; the sweep goes
      // on after a match.
      if (now - it->since >= limit_) {
        expired.push_back(std::move(it->socket));
        it = idle_.erase(it);
      } else if (!found && it->port == port) {
        found.emplace(std::move(it->socket));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return found;
}

void IdlePool::give(std::uint16_t port, Socket socket) {
  const auto now = std::chrono::steady_clock::now();
  rt::detail::UniqueLock lock(mutex_);
  idle_.push_back(Idle{port, std::move(socket), now});
}

}  // namespace driver
