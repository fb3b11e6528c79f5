#pragma once
// The server's link to its machine as the menu-bar app and the updater read
// it: the native machine's health, the driver's state and whether a job runs.

#include <cstdint>
#include <memory>
#include <optional>

#include "json/value.hpp"
#include "server/runtime/watch.hpp"

namespace driver {

// The driver state watch's value: the state code and the driver's loopback port.
struct DriverStatus {
  static constexpr std::uint16_t kStarting = 0, kRunning = 1, kDegraded = 2, kRestarting = 3;
  std::uint16_t code = kStarting;
  std::uint16_t port = 0;
  friend bool operator==(const DriverStatus&, const DriverStatus&) = default;
};

class DriverLink {
 public:
  // Native mode: the machine runs in this process. The state stays "running"
  // on port 0 for the life of the server and no job activity is watched
  // apart from the health. Without a health watch (no machine in this
  // process) only the state is told.
  static DriverLink native(std::optional<rt::watch::Receiver<json::Value>> health);

  // A copy of the native machine's current health JSON; none in driver mode.
  std::optional<json::Value> native_health() const;
  // The current value of the driver state watch, without waiting.
  DriverStatus state() const;
  // The job-activity watch's current value.
  bool job_activity() const;
  // Whether a job runs: the health's "jobActive" when it is the JSON true in
  // native mode, else the job-activity watch.
  bool job_active() const;

 private:
  DriverLink(std::optional<rt::watch::Receiver<json::Value>> health, rt::watch::Sender<DriverStatus> state_tx,
             rt::watch::Sender<bool> activity_tx);
  std::optional<rt::watch::Receiver<json::Value>> health_;
  // Native mode keeps the senders, so the watches never close.
  std::shared_ptr<rt::watch::Sender<DriverStatus>> state_tx_;
  std::shared_ptr<rt::watch::Sender<bool>> activity_tx_;
  rt::watch::Receiver<DriverStatus> state_;
  rt::watch::Receiver<bool> activity_;
};

// True only for a JSON object whose member "jobActive" is the JSON value true.
bool health_says_job_active(const json::Value& health);

}  // namespace driver
