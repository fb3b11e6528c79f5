#pragma once
// A loopback TCP socket on a free port, for tests that need a peer, a
// listener that never accepts or a port that refuses. Header only: used by
// test programs, never by the libraries.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cnc-controller/transport/tcp.hpp"

namespace test_support {

// Bound to a free port of 127.0.0.1; listening with `backlog` when `listen`.
struct LoopbackSocket {
  explicit LoopbackSocket(bool listen, int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen) ::listen(fd, backlog);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket() { close(); }

  // Closes the socket now rather than at the end of its scope.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // "127.0.0.1:PORT", as a machine's TCP address is written.
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  cnc_controller::transport::Endpoint endpoint() const {
    return cnc_controller::transport::resolve(address())->front();
  }

  int fd = -1;
  int port = 0;
};

}  // namespace test_support
