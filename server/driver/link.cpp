#include "server/driver/link.hpp"

#include "json/value.hpp"

namespace driver {

DriverLink::DriverLink(std::optional<rt::watch::Receiver<json::Value>> health,
                       rt::watch::Sender<DriverStatus> state_tx, rt::watch::Sender<bool> activity_tx)
    : health_(std::move(health)),
      state_tx_(std::make_shared<rt::watch::Sender<DriverStatus>>(std::move(state_tx))),
      activity_tx_(std::make_shared<rt::watch::Sender<bool>>(std::move(activity_tx))),
      state_(state_tx_->subscribe()),
      activity_(activity_tx_->subscribe()) {}

DriverLink DriverLink::native(std::optional<rt::watch::Receiver<json::Value>> health) {
  auto state = rt::watch::channel(DriverStatus{DriverStatus::kRunning, 0}).first;
  auto activity = rt::watch::channel(false).first;
  return DriverLink(std::move(health), std::move(state), std::move(activity));
}

std::optional<json::Value> DriverLink::native_health() const {
  if (!health_) return std::nullopt;
  return health_->borrow();
}

DriverStatus DriverLink::state() const { return state_.borrow(); }

bool DriverLink::job_activity() const { return activity_.borrow(); }

bool health_says_job_active(const json::Value& health) {
  if (!health.is_object()) return false;
  auto it = health.find("jobActive");
  return it != health.end() && it->is_boolean() && it->get<bool>();
}

bool DriverLink::job_active() const {
  if (auto health = native_health()) return health_says_job_active(*health);
  return job_activity();
}

}  // namespace driver
