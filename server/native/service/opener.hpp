#pragma once
// Turning the name of a port an app asked for into a connected transport:
// "tcp://host:port" is reached over the network, every other name goes to the
// inner opener (a serial device path in normal use, "simulator" with the
// simulated machine). A name that is none of these is refused before anything
// is opened: an app never gets a path created, truncated or opened that is
// not a character device.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cnc-controller/transport/transport.hpp"
#include "json/fwd.hpp"
#include "server/machine/store.hpp"

namespace native::service {

namespace transport = cnc_controller::transport;
using machine::connection::ConnectionOptions;

// May be called from any thread, several times at once; keeps no state.
using Opener = std::function<transport::IoResult<std::unique_ptr<transport::Transport>>(
    const std::string& port, const ConnectionOptions& options)>;

inline constexpr std::chrono::milliseconds kTcpConnectTimeout{3000};

// The network-aware opener around the serial opener.
Opener machine_opener();
// "tcp://" names over TCP, everything else to `inner`.
Opener network_aware(Opener inner);
// Opens a serial device path with the options' baud rate, flow control and
// line levels.
Opener serial_opener();

// What the serial opener passes to the serial layer, apart from the path.
struct SerialChoice {
  std::uint32_t baud_rate = 0;
  bool rtscts = false;
  std::optional<bool> dtr;
  std::optional<bool> rts;
};
SerialChoice serial_choice(const std::string& path, const ConnectionOptions& options);

// Text of a socket event's argument: a string's content, "" for null or a
// missing argument, the compact JSON of anything else.
std::string argument_text(const std::vector<json::Value>& arguments, std::size_t index);
// A string's content, the compact JSON of anything else ("null" for null).
std::string text_of(const json::Value& value);

}  // namespace native::service
