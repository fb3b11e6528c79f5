#pragma once
// The server facts and the state every route handler shares.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pairing {
class PairingService;
}
namespace update::updater {
class Updater;
}

namespace http {

// Fixed facts of the running server, built once at start.
struct ServerInfo {
  struct Tls {
    std::string fingerprint;     // 64 lower-case hex digits
    std::int64_t expires_at = 0; // certificate notAfter, Unix seconds
  };
  std::string name;        // the machine name
  std::string version;
  std::string controller;  // empty when none was configured
  std::optional<Tls> tls;  // present when TLS is on
  std::string platform = "mac";
  bool pairing_at_boot = false;
};

// The driver program's state as the health reply names it.
enum class DriverState : std::uint8_t { starting = 0, running, degraded, restarting, stopped };
const char* driver_state_text(DriverState state);

// Shared, reference-counted handles; copies are cheap and see the same services.
struct AppState {
  std::shared_ptr<const ServerInfo> info;
  // Wall clock, milliseconds: when the first start-up of this process began.
  std::int64_t started_at_ms = 0;
  // Monotonic: when this start built the state (the health uptime counts from it).
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<pairing::PairingService> pairing;
  // The driver state; native mode leaves it empty and reads "running".
  std::function<DriverState()> driver_state;
  // The updater; its routes are mounted when it is present.
  std::shared_ptr<::update::updater::Updater> updater;
};

}  // namespace http
