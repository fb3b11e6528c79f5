#pragma once
// The identity app inputs carry.

#include <string>

namespace native::hub {

struct Client {
  std::string socket_id;
  std::string device_id;
  std::string device_name;
  friend bool operator==(const Client&, const Client&) = default;
};

}  // namespace native::hub
