#pragma once
// One value of the job-event broadcast: a machine event (its wire name, such
// as "job.paused", and its JSON payload), or a link event of the driver
// program. The native hub publishes machine events only.

#include <cstdint>
#include <string>
#include <variant>

#include "json/value.hpp"

namespace jobs {

struct MachineEvent {
  std::string name;
  json::Value payload;
};
// The driver program's channel connected: its name or version text, its
// first snapshot and the number of the session.
struct DriverConnected {
  json::Value snapshot;
  std::string driver;
  std::uint64_t session = 0;
};
// A connected session of the driver program ended.
struct DriverGone {
  std::uint64_t session = 0;
};

using DriverEvent = std::variant<MachineEvent, DriverConnected, DriverGone>;

inline constexpr std::size_t kBroadcastCapacity = 1024;
inline constexpr std::size_t kQueueCapacity = 256;

}  // namespace jobs
