#pragma once
// The driver's published state: its state and loopback port read together.

#include <chrono>
#include <cstdint>
#include <optional>

#include "server/http/state.hpp"  // the state names the health reply uses
#include "server/runtime/oneshot.hpp"

namespace driver {

using State = http::DriverState;

struct DriverStatus {
  State state = State::starting;
  std::uint16_t port = 0;
  // Which driver process this is: every start takes the next number, so a
  // driver started again on the same port is told apart.
  std::uint64_t run = 0;
  // The process id of a running or degraded driver, which leads the process
  // group of the driver and what it started; 0 otherwise.
  std::int64_t process = 0;
  // The port of a running or degraded driver: the states in which requests
  // go to it.
  std::optional<std::uint16_t> up_port() const {
    if (state == State::running || state == State::degraded) return port;
    return std::nullopt;
  }
  friend bool operator==(const DriverStatus&, const DriverStatus&) = default;
};

// The reply to a restart request: sent once a new driver process has been
// started, dropped when the start failed or the supervisor ended.
using RestartReply = rt::oneshot::Sender<bool>;

// How the supervisor paces its work.
struct SupervisorTimings {
  using D = std::chrono::steady_clock::duration;
  D backoff_base = std::chrono::seconds(2);
  D backoff_cap = std::chrono::seconds(30);
  D stable_after = std::chrono::seconds(60);
  D ready_timeout = std::chrono::seconds(45);
  D degraded_after = std::chrono::seconds(20);
  D restart_after = std::chrono::seconds(60);
  D health_interval = std::chrono::seconds(2);
  D stop_grace = std::chrono::seconds(5);
};

}  // namespace driver
