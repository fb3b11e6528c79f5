#pragma once
// One value of the job-event broadcast: a machine event (its wire name, such
// as "job.paused", and its JSON payload), or a link event of the driver
// program. The native hub publishes machine events only.

#include <string>
#include <variant>

#include "json/value.hpp"

namespace jobs {

struct MachineEvent {
  std::string name;
  json::Value payload;
};
struct DriverConnected {
  json::Value snapshot;
};
struct DriverGone {};

using DriverEvent = std::variant<MachineEvent, DriverConnected, DriverGone>;

inline constexpr std::size_t kBroadcastCapacity = 1024;
inline constexpr std::size_t kQueueCapacity = 256;

}  // namespace jobs
