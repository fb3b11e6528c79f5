/*
 * Holds what the transports share: turning errno values into error kinds that callers can branch
 * on, and sending a whole text through a writer that may take only part of it per call.
 */
#include "cnc-controller/transport/transport.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cnc_controller::transport {

IoError IoError::from_errno(int code, std::string_view what) {
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case ETIMEDOUT: kind = ErrorKind::TimedOut; break;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two codes differ, since equal case labels are an error.
    case EWOULDBLOCK:
#endif
    case EAGAIN: kind = ErrorKind::WouldBlock; break;
    case EINTR: kind = ErrorKind::Interrupted; break;
    case EPIPE: kind = ErrorKind::BrokenPipe; break;
    case ENOENT:
    case ENODEV:
    case ENXIO: kind = ErrorKind::NotFound; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    default: break;
  }
  std::string text = std::strerror(code);
  if (!what.empty()) text = std::string(what) + ": " + text;
  return IoError{kind, std::move(text)};
}

IoResult<void> Writer::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) {
      if (n.error().kind == ErrorKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    // Without this a writer that takes nothing would keep the loop running for ever.
    if (*n == 0) return io_fail(ErrorKind::WriteZero, "the connection took no bytes");
    // Clamped because removing more than is left is undefined behaviour.
    bytes.remove_prefix(std::min(*n, bytes.size()));
  }
  return {};
}

}  // namespace cnc_controller::transport
