#pragma once
// What the token check yields: the calling device.

#include <string>

namespace http {

struct Authenticated {
  std::string device_id;
  std::string device_name;
};

}  // namespace http
