#include "server/native/service/opener.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "cnc-controller/transport/serial.hpp"
#include "cnc-controller/transport/tcp.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace native::service {
namespace {

using transport::ErrorKind;

// "host:port" (or "[v6]:port") with a host and a port from 1 to 65535.
bool well_formed_address(std::string_view address) {
  std::string_view host, port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    // The bounds test must precede the index: "[::1]" ends at its bracket and is refused, while
    // "[::1]:23" gives host "::1" and port "23".
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // The split is at the last colon, so "a:b:23" leaves "a:b" as host. An IPv6 address therefore
    // needs brackets.
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (host.empty() || port.empty()) return false;
  for (char c : host) {
    // Without the cast, bytes above 127 would be negative where char is signed, and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so "23x" yields 23 but ends early; comparing the end
  // refuses it.
  return ec == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// None means the level was not given as a boolean, which differs from an explicit false.
std::optional<bool> level(const std::optional<json::Value>& pin, const char* key) {
  if (!pin || !pin->is_object()) return std::nullopt;
  auto it = pin->find(key);
  if (it == pin->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

SerialChoice serial_choice(const std::string& path, const ConnectionOptions& options) {
  SerialChoice c;
  // The match is case-sensitive: "/dev/ttys003" gets 0, "/dev/ttyS0" keeps the requested rate.
  c.baud_rate = path.size() > 8 && path.starts_with("/dev/ttys") ? 0 : options.baudrate;
  c.rtscts = options.rtscts;
  c.dtr = level(options.pin, "dtr");
  c.rts = level(options.pin, "rts");
  return c;
}

Opener serial_opener() {
  return [](const std::string& path, const ConnectionOptions& options)
             -> transport::IoResult<std::unique_ptr<transport::Transport>> {
    // Only character devices: a name that is not a device path, or that leads
    // to a regular file, is never opened.
    struct stat st {};
    if (path.empty() || path[0] != '/')
      return transport::io_fail(ErrorKind::InvalidInput, path + " is not a serial device");
    // stat follows symbolic links, so a link is judged by its target.
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(transport::IoError::from_errno(errno, path));
    if (!S_ISCHR(st.st_mode)) return transport::io_fail(ErrorKind::InvalidInput, path + " is not a serial device");
    const SerialChoice c = serial_choice(path, options);
    cnc_controller::transport::serial::SerialOptions o{path, c.baud_rate, c.rtscts, c.dtr, c.rts};
    auto port = cnc_controller::transport::serial::Serial::open(o);
    if (!port) return std::unexpected(port.error());
    return std::unique_ptr<transport::Transport>(std::move(*port));
  };
}

Opener network_aware(Opener inner) {
  return [inner = std::move(inner)](const std::string& port, const ConnectionOptions& options)
             -> transport::IoResult<std::unique_ptr<transport::Transport>> {
    if (port.size() > 6 && port.starts_with("tcp://")) {
      const std::string_view address = std::string_view(port).substr(6);
      if (!well_formed_address(address))
        return transport::io_fail(ErrorKind::InvalidInput,
                                  port + " is not a network machine address (tcp://host:port)");
      auto stream = cnc_controller::transport::Tcp::connect_timeout(address, kTcpConnectTimeout);
      if (!stream) return std::unexpected(stream.error());
      return std::unique_ptr<transport::Transport>(std::move(*stream));
    }
    return inner(port, options);
  };
}

Opener machine_opener() { return network_aware(serial_opener()); }

std::string text_of(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return ::json::to_compact(value);
}

std::string argument_text(const std::vector<json::Value>& arguments, std::size_t index) {
  // Null is caught here because text_of would turn it into "null".
  if (index >= arguments.size() || arguments[index].is_null()) return {};
  return text_of(arguments[index]);
}

}  // namespace native::service
