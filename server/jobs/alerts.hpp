#pragma once
// The human-readable form of the job events that deserve the user's
// attention: the same title and body reach the apps ("job:event") and, as a
// notification, the registered devices.

#include <optional>
#include <string>

#include "server/jobs/event.hpp"
#include "server/push/types.hpp"

namespace jobs {

struct JobAlert {
  std::string port;
  push::Notification notification;

  // A pause, a completed job, a finished piece or an alarm; none for the rest.
  static std::optional<JobAlert> of(const DriverEvent& event, const std::string& machine);
  // {"event","port","title","body"}.
  json::Value app_event() const;
};

}  // namespace jobs
