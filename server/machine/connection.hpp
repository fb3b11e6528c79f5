#pragma once
// The remembered connection (the one opened last, with its options), the
// network machines opened before, and the options an open request gets.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "server/machine/store.hpp"
#include "support/error.hpp"

namespace machine::connection {

inline constexpr std::size_t kMaxNetworkMachines = 8;

// "tcp://" followed by at least one character.
bool is_network_address(std::string_view port);

// The options of an open request, with `remembered` as the fallback only when
// it is for the same port.
ConnectionOptions connection_options(std::string_view port, const json::Value& request,
                                     const std::optional<RememberedConnection>& remembered);

// One socket event: its name and its single payload.
struct Announcement {
  std::string event;
  json::Value payload;
};
// "serialport:close" then "serialport:change", both {"inuse": false, "port": port}.
std::vector<Announcement> closed_announcements(std::string_view port);

class MachineConnection {
 public:
  explicit MachineConnection(store::ConfigStore store) : store_(std::move(store)) {}

  std::optional<RememberedConnection> remembered() const;
  ConnectionOptions options_for(std::string_view port, const json::Value& request) const;
  // Remembers the connection (and the network address), then saves.
  support::Result<> opened(std::string_view port, const ConnectionOptions& options) const;
  // Forgets the remembered connection when it is for this port; saves only then.
  support::Result<> closed_by_client(std::string_view port) const;
  // Drops the port from the network machines and the remembered connection;
  // always saves.
  support::Result<> forget(std::string_view port) const;
  std::vector<std::string> network_machines() const;

 private:
  store::ConfigStore store_;
};

}  // namespace machine::connection
