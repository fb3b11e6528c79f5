/*
 * Goes through the listed ports once, keeping their order, and decides for each path whether it is
 * offered. The kept path and paths with neither prefix pass straight through; the rest are judged
 * by the name after the prefix.
 */
#include "server/machine/ports.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace machine::ports {
namespace {

constexpr std::string_view kCallout = "/dev/cu.";
constexpr std::string_view kDialin = "/dev/tty.";

bool system_port(std::string_view name) {
  constexpr std::array<std::string_view, 5> names = {"wlan-debug", "debug-console", "Bluetooth-Modem",
                                                     "Bluetooth-PDA-Sync", "Bluetooth-Incoming-Port"};
  return std::find(names.begin(), names.end(), name) != names.end() || name.ends_with("-WirelessiAP");
}

}  // namespace

std::vector<PortInfo> offered(const std::vector<PortInfo>& ports, const std::optional<std::string>& keep) {
  auto listed = [&](const std::string& path) {
    return std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == path; });
  };
  std::vector<PortInfo> out;
  for (const auto& port : ports) {
    const std::string_view path = port.path;
    // Eight is the length of "/dev/cu.": the seven characters of "/dev/cu" cannot hold a prefix.
    if ((keep && path == *keep) || path.size() < 8) {
      out.push_back(port);
      continue;
    }
    const bool callout = path.starts_with(kCallout);
    const bool dialin = path.starts_with(kDialin);
    if (!callout && !dialin) {
      out.push_back(port);
      continue;
    }
    const std::string name(path.substr(callout ? kCallout.size() : kDialin.size()));
    if (system_port(name)) continue;
    // With /dev/tty.X open, /dev/cu.X gives way, so the device is not offered twice.
    if (callout && keep && *keep == std::string(kDialin) + name) continue;
    // Searches the whole input, so it does not matter which twin comes first.
    if (dialin && listed(std::string(kCallout) + name)) continue;
    out.push_back(port);
  }
  return out;
}

}  // namespace machine::ports
