/*
 * Opens a TCP connection to a controller and turns it into a reader and a writer. An address text
 * is resolved to a list of endpoints, which are tried in turn with a non-blocking connect bounded
 * by a time-out. The first socket that connects is switched back to blocking mode and given its
 * keep-alive, no-delay and time-out options. Splitting then hands out two descriptors for the same
 * connection, each closed by the half that owns it, so that the halves can live and die on
 * different threads.
 */
#include "cnc-controller/transport/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace cnc_controller::transport {
namespace {

class SocketReader final : public Reader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  ~SocketReader() override { ::close(fd_); }
  IoResult<std::size_t> read(std::span<char> dest) override {
    // Zero bytes wanted is answered without touching the socket; the 0 here does not mean that the
    // stream ended.
    if (dest.empty()) return 0;
    ssize_t n = ::recv(fd_, dest.data(), dest.size(), 0);
    // When the receive time-out passes, recv fails with EAGAIN, which from_errno turns into the
    // retryable WouldBlock.
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // A result of 0 means the peer closed its side in an orderly way.
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class SocketWriter final : public Writer {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  ~SocketWriter() override { ::close(fd_); }
  IoResult<std::size_t> write(std::span<const char> bytes) override {
    if (bytes.empty()) return 0;
#if defined(MSG_NOSIGNAL)
    const int flags = MSG_NOSIGNAL;  // a closed peer is an error, not SIGPIPE
#else
    const int flags = 0;
#endif
    // May take fewer bytes than offered; Writer::write_all comes back with the rest. A full send
    // buffer fails with WouldBlock once the send time-out passes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), flags);
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  IoResult<void> flush() override { return {}; }  // no-delay: nothing is held back

 private:
  int fd_;
};

IoResult<void> set_int(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return std::unexpected(IoError::from_errno(errno, std::string("cannot set ") + what));
  return {};
}

// Stops at the first option that cannot be set and leaves the socket open; connect_one closes it.
IoResult<void> configure(int fd) {
  // connect_one needs a non-blocking socket for its poll. From here on calls must block, because
  // the receive and send time-outs below only matter to calls that wait.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot make the socket blocking"));
  if (auto r = set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive"); !r) return r;
#if defined(SO_NOSIGPIPE)
  // Where send has no MSG_NOSIGNAL: a closed peer is an error, not SIGPIPE.
  if (auto r = set_int(fd, SOL_SOCKET, SO_NOSIGPIPE, 1, "no-SIGPIPE"); !r) return r;
#endif
#if defined(TCP_KEEPIDLE)
  // With 5 s idle, probes 2 s apart and 3 of them, a silent peer that has vanished is noticed
  // after about 5 + 3 * 2 = 11 s.
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds, "keep-alive idle"); !r) return r;
#elif defined(TCP_KEEPALIVE)
  // macOS has the same idle time under this name.
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPALIVE, kKeepAliveIdleSeconds, "keep-alive idle"); !r) return r;
#endif
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds, "keep-alive interval"); !r)
    return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "keep-alive probes"); !r) return r;
  if (auto r = set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1, "no-delay"); !r) return r;
  timeval tv{};
  tv.tv_sec = 0;
  // 100 ms become 100000 µs. tv_usec has to stay below one million, so a time-out of a second or
  // more would need tv_sec as well.
  tv.tv_usec = static_cast<suseconds_t>(kTcpReceiveTimeout.count() * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot set the receive time-out"));
  timeval send_tv{};
  send_tv.tv_usec = static_cast<suseconds_t>(kTcpSendTimeout.count() * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv) != 0)
    return std::unexpected(IoError::from_errno(errno, "cannot set the send time-out"));
  return {};
}

// One connection attempt; the connected socket or why it failed.
IoResult<int> connect_one(const Endpoint& e, std::chrono::milliseconds timeout) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
  // Setting both flags at creation leaves no moment in which a child process started by another
  // thread could inherit the descriptor.
  int fd = ::socket(e.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#else
  int fd = ::socket(e.address.ss_family, SOCK_STREAM, 0);
  if (fd >= 0 && (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)) {
    ::close(fd);
    fd = -1;
  }
#endif
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "cannot create a socket"));
  // From here on the descriptor is open, so each failing exit goes through this to close it.
  auto fail_with = [fd](IoError err) {
    ::close(fd);
    return std::unexpected(std::move(err));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; any
    // other code is a final answer.
    if (errno != EINPROGRESS) return fail_with(IoError::from_errno(errno));
    pollfd p{fd, POLLOUT, 0};
    // Fixed once, so that polls cut short by signals do not stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll takes a negative time-out as "wait for ever".
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (r > 0) break;
      if (r == 0) return fail_with(IoError{ErrorKind::TimedOut, "connection timed out"});
      if (errno != EINTR) return fail_with(IoError::from_errno(errno));
    }
    // poll only says that the attempt is over, also when it was refused. SO_ERROR holds the
    // outcome, with 0 for connected.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
      return fail_with(IoError::from_errno(errno));
    if (so_error != 0) return fail_with(IoError::from_errno(so_error));
  }
  if (auto r = configure(fd); !r) return fail_with(r.error());
  return fd;
}

}  // namespace

IoResult<std::vector<Endpoint>> resolve(std::string_view address) {
  std::string host;
  std::string_view port_text;
  // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1,
  // "::1", and the port starts at index 6.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return io_fail(ErrorKind::InvalidInput, "invalid socket address");
    host = std::string(address.substr(1, close - 1));
    port_text = address.substr(close + 2);
  } else {
    // The last colon separates the port, which is why an IPv6 literal needs the brackets: without
    // them its last group would be taken for the port.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return io_fail(ErrorKind::InvalidInput, "invalid socket address");
    host = std::string(address.substr(0, colon));
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The `end` check refuses trailing text: "80x" parses as 80 but stops at the x. An empty port
  // and 65536 are refused as well, and a minus sign does not parse as unsigned.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return io_fail(ErrorKind::InvalidInput, "invalid port value");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // With this code the real reason is in errno, not in the resolver's own text.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno, "cannot resolve " + host));
    return io_fail(rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Other,
                   "failed to lookup address information: " + std::string(::gai_strerror(rc)));
  }
  std::vector<Endpoint> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Each address is copied because the list is freed below; one larger than the storage is
    // skipped, as the copy would overrun it.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    out.push_back(e);
  }
  ::freeaddrinfo(list);
  return out;
}

IoResult<std::unique_ptr<Tcp>> Tcp::connect_endpoints(const std::vector<Endpoint>& endpoints,
                                                      std::chrono::milliseconds timeout) {
  // Returned as it stands only for an empty list; otherwise the latest attempt's error replaces
  // it. The time-out applies per endpoint, so three silent ones at 3 s take about 9 s.
  IoError last{ErrorKind::InvalidInput, "could not resolve to any addresses"};
  for (const auto& e : endpoints) {
    auto fd = connect_one(e, timeout);
    if (fd) return std::unique_ptr<Tcp>(new Tcp(*fd));
    last = fd.error();
  }
  return std::unexpected(last);
}

IoResult<std::unique_ptr<Tcp>> Tcp::connect_timeout(std::string_view address,
                                                    std::chrono::milliseconds timeout) {
  auto endpoints = resolve(address);
  if (!endpoints) return std::unexpected(endpoints.error());
  if (endpoints->empty())
    return io_fail(ErrorKind::NotFound, std::string(address) + " names no machine");
  return connect_endpoints(*endpoints, timeout);
}

// After split the descriptor is -1 and belongs to the writer, so there is nothing to close here.
Tcp::~Tcp() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<Halves> Tcp::split() {
  if (fd_ < 0) return io_fail(ErrorKind::Other, "the connection was split already");
  // A plain dup would lose the close-on-exec flag, which is not carried over to the copy.
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    // Built before the close, which may overwrite errno. A failed split also ends the connection,
    // so it cannot be tried again.
    IoError e = IoError::from_errno(errno, "cannot duplicate the socket");
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(std::move(e));
  }
  Halves h{std::make_unique<SocketReader>(dup), std::make_unique<SocketWriter>(fd_)};
  // Ownership has passed to the writer; keeping the number would make the destructor close it a
  // second time.
  fd_ = -1;
  return h;
}

}  // namespace cnc_controller::transport
