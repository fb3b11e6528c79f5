/*
 * Decides which options a port is opened with, and keeps the last opened connection and a list of
 * recent network machines in the configuration. Each option is settled separately: the request
 * first, then the remembered connection if it is for the same port, then a default. The methods of
 * MachineConnection that change the record do so under the store's lock and save before releasing
 * it.
 */
#include "server/machine/connection.hpp"

#include <algorithm>
#include <cmath>

#include "json/write.hpp"
#include "server/js.hpp"

namespace machine::connection {

bool is_network_address(std::string_view port) { return port.size() > 6 && port.starts_with("tcp://"); }

ConnectionOptions connection_options(std::string_view port, const json::Value& request,
                                     const std::optional<RememberedConnection>& remembered) {
  // Options remembered for another port are ignored altogether. The pointer refers into the
  // caller's argument and is used only during this call.
  const ConnectionOptions* fallback =
      remembered && remembered->port == port ? &remembered->options : nullptr;
  const bool object = request.is_object();
  // A null member counts as not given, just like an absent one, while false, 0 and "" do count as
  // given.
  auto given = [&](const char* key) -> const json::Value* {
    if (!object) return nullptr;
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return nullptr;
    return &*it;
  };

  ConnectionOptions out;
  // A falsy type such as "" falls through to the remembered one. A truthy value that is not a
  // string is kept as its JSON text, so 5 becomes "5".
  if (const auto* type = given("controllerType"); type && js::truthy(*type)) {
    out.controller_type = type->is_string() ? type->get<std::string>() : json::to_compact(*type);
  } else if (fallback && !fallback->controller_type.empty()) {
    out.controller_type = fallback->controller_type;
  } else {
    out.controller_type = "Grbl";
  }

  std::optional<std::uint32_t> baud;
  if (const auto* b = given("baudrate")) {
    const double d = js::number(*b);
    // The bounds keep the cast within 32 bits, and NaN fails both comparisons. 9600.7 becomes
    // 9600, while 0.5 is dropped and the fallback applies.
    if (d >= 1 && d <= 4294967295.0) baud = static_cast<std::uint32_t>(std::trunc(d));
  }
  if (baud) {
    out.baudrate = *baud;
  } else if (fallback && fallback->baudrate != 0) {
    out.baudrate = fallback->baudrate;
  } else {
    out.baudrate = 115200;
  }

  // Unlike the controller type, an explicit false wins over a remembered true.
  if (const auto* r = given("rtscts")) {
    out.rtscts = js::truthy(*r);
  } else {
    out.rtscts = fallback ? fallback->rtscts : false;
  }

  if (const auto* p = given("pin")) {
    out.pin = *p;
  } else if (fallback) {
    out.pin = fallback->pin;
  }
  return out;
}

// The stored object holds the options beside the port, so it can serve as the request itself. With
// no fallback, a record with only a port gets "Grbl", 115200 and no rtscts.
std::optional<RememberedConnection> RememberedConnection::from_cncrc(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto port = value.find("port");
  if (port == value.end() || !port->is_string() || port->get_ref<const std::string&>().empty())
    return std::nullopt;
  const std::string name = port->get<std::string>();
  return RememberedConnection{name, connection_options(name, value, std::nullopt)};
}

std::vector<Announcement> closed_announcements(std::string_view port) {
  json::Value payload = {{"inuse", false}, {"port", std::string(port)}};
  return {Announcement{"serialport:close", payload}, Announcement{"serialport:change", payload}};
}

std::optional<RememberedConnection> MachineConnection::remembered() const {
  auto locked = store_.lock();
  return locked->connection;
}

ConnectionOptions MachineConnection::options_for(std::string_view port, const json::Value& request) const {
  return connection_options(port, request, remembered());
}

// Erasing before inserting at the front keeps the list free of duplicates with the latest first:
// opening B turns A, B into B, A. The resize then drops the oldest entries.
support::Result<> MachineConnection::opened(std::string_view port, const ConnectionOptions& options) const {
  auto locked = store_.lock();
  locked->connection = RememberedConnection{std::string(port), options};
  if (is_network_address(port)) {
    auto& list = locked->network_machines;
    std::erase(list, port);
    list.insert(list.begin(), std::string(port));
    if (list.size() > kMaxNetworkMachines) list.resize(kMaxNetworkMachines);
  }
  return locked.save();
}

// Closing any port but the remembered one succeeds without a save. The record is tested again
// under this method's own lock, because remembered() has released its lock by then and another
// open may have replaced the record. The network list is left alone.
support::Result<> MachineConnection::closed_by_client(std::string_view port) const {
  const auto current = remembered();
  if (!current || current->port != port) return {};
  auto locked = store_.lock();
  if (!locked->connection || locked->connection->port != port) return {};
  locked->connection.reset();
  return locked.save();
}

// Removes the port from the list and clears the connection if it is for that port; it saves even
// when neither matched.
support::Result<> MachineConnection::forget(std::string_view port) const {
  auto locked = store_.lock();
  std::erase(locked->network_machines, port);
  if (locked->connection && locked->connection->port == port) locked->connection.reset();
  return locked.save();
}

std::vector<std::string> MachineConnection::network_machines() const {
  auto locked = store_.lock();
  return locked->network_machines;
}

}  // namespace machine::connection
