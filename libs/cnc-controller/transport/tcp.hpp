#pragma once
// A controller reached over TCP (a network serial bridge or a controller with
// its own network stack).

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "cnc-controller/transport/transport.hpp"

namespace cnc_controller::transport {

// One resolved socket address.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Socket settings of a connected controller stream.
inline constexpr int kKeepAliveIdleSeconds = 5;
inline constexpr int kKeepAliveIntervalSeconds = 2;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr std::chrono::milliseconds kTcpReceiveTimeout{100};
// A send that finds no room for this long fails with WouldBlock, so a peer that
// stops reading never holds the writing thread for longer; the caller decides
// whether to try again.
inline constexpr std::chrono::milliseconds kTcpSendTimeout{100};

// Resolves "host:port" ("[v6]:port" for a literal IPv6 address); the port is
// required. The host may be a name or a literal address.
IoResult<std::vector<Endpoint>> resolve(std::string_view address);

class Tcp final : public Transport {
 public:
  // Resolves `address` and connects to the first endpoint that answers within
  // `timeout`, trying them in the order of resolution.
  static IoResult<std::unique_ptr<Tcp>> connect_timeout(std::string_view address,
                                                        std::chrono::milliseconds timeout);
  // The same for endpoints resolved already; the error of the last attempt
  // when none answers.
  static IoResult<std::unique_ptr<Tcp>> connect_endpoints(const std::vector<Endpoint>& endpoints,
                                                          std::chrono::milliseconds timeout);

  ~Tcp() override;
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  // The reader is a duplicate of the socket, the writer the socket itself.
  IoResult<Halves> split() override;

  // The connected socket, for inspection of its options.
  int native_handle() const { return fd_; }

 private:
  explicit Tcp(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace cnc_controller::transport
