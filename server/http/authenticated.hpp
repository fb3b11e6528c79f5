#pragma once
// What the token check yields: the calling device, a copy of its paired-device
// record as it stood when the token was verified.

#include "server/pairing/state_file.hpp"

namespace http {

struct Authenticated {
  state::Device device;
};

}  // namespace http
