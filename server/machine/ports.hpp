#pragma once
// Which of the serial ports the system lists are offered to the apps: each
// device once, as its call-out path, with the debug and Bluetooth system ports
// left out.

#include <optional>
#include <string>
#include <vector>

#include "cnc-controller/transport/serial.hpp"

namespace machine::ports {

using cnc_controller::transport::serial::PortInfo;

// `keep`: a path never filtered away (the open connection's port).
std::vector<PortInfo> offered(const std::vector<PortInfo>& ports, const std::optional<std::string>& keep);

}  // namespace machine::ports
