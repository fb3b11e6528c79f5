#pragma once
// The platform's side of a self-update that replaces the running program:
// how the server is stopped and started again, the unpacking and checking of
// a downloaded app, and the start of the update helper. The updater holds
// one shared implementation, or none on a system without one.

#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "server/update/settings.hpp"

namespace update::handover {

// How the helper stops and starts the server.
struct Systemd {
  std::string unit;
  friend bool operator==(const Systemd&, const Systemd&) = default;
};
struct Launchd {
  std::string label;
  friend bool operator==(const Launchd&, const Launchd&) = default;
};
struct MacApp {
  std::filesystem::path bundle;
  std::vector<std::string> args;
  friend bool operator==(const MacApp&, const MacApp&) = default;
};
struct WindowsTask {
  std::string name;
  friend bool operator==(const WindowsTask&, const WindowsTask&) = default;
};
using Strategy = std::variant<Systemd, Launchd, MacApp, WindowsTask>;

class Handover {
 public:
  virtual ~Handover() = default;
  // How to stop and start the running server, or why this user cannot
  // (a text beginning "needs-admin" asks for an administrator).
  virtual std::expected<Strategy, std::string> strategy() const = 0;
  // Unpacks and checks a downloaded app; the path of the checked bundle.
  virtual std::expected<std::filesystem::path, std::string> stage_app(const std::filesystem::path& archive,
                                                                      const std::filesystem::path& folder) const = 0;
  // Starts the update helper on the plan; it outlives this server.
  virtual std::expected<void, std::string> launch(const std::filesystem::path& helper,
                                                  const std::filesystem::path& plan) const = 0;
  virtual bool installs_core_in_place() const { return false; }
  virtual std::expected<void, std::string> install_core(const std::filesystem::path& /*staged*/) const {
    return std::unexpected(std::string("installing a new core is not supported on this platform yet; drivers are"));
  }
  // Failures the platform's own installer recorded.
  virtual std::vector<settings::Failure> recorded_failures() const { return {}; }
};

}  // namespace update::handover
