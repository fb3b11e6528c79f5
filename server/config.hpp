#pragma once
// The run options of the server and the CNCjs-format configuration file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace config {

enum class MachineMode {
  native,  // the core drives the controller itself
  driver,  // an external driver program, started and supervised by the core
};

// Present only when the server runs inside the menu-bar app.
struct AppHosted {};

// The options of the server itself, from the command line (and three
// environment variables); the two last fields only the menu-bar app sets.
struct RunArgs {
  std::uint16_t port = 8000;
  std::string host = "0.0.0.0";
  std::optional<std::filesystem::path> config;
  std::optional<std::string> controller;
  std::optional<std::filesystem::path> watch_directory;
  bool no_discovery = false;
  bool tls = false;
  bool no_tls = false;
  bool regenerate_tls_cert = false;
  bool reset_pairing = false;
  bool pairing_at_boot = false;
  std::optional<std::string> driver;
  MachineMode machine = MachineMode::native;
  std::optional<std::string> update_url;
  std::optional<std::filesystem::path> log_file;
  std::uint8_t verbose = 0;
  bool simulated_machine = false;
  // Simulated seconds per real second: tests raise it so a whole job runs in moments.
  double simulator_time_scale = 1.0;
  // The driver supervisor's eight durations in milliseconds, when tests
  // shorten them.
  std::optional<std::vector<std::uint32_t>> driver_timings_ms;
  // The update client's two waits in milliseconds (answer head, next body
  // piece), when tests shorten them.
  std::optional<std::vector<std::uint32_t>> update_timeouts_ms;
  std::optional<AppHosted> app_hosted;
  std::optional<std::filesystem::path> data_folder_override;

  // The --config path as given, else the default configuration path.
  std::filesystem::path config_path() const;
  // The arguments the external driver program is started with.
  std::vector<std::string> driver_args(const std::filesystem::path& config_path) const;
};

enum class TlsSetting { yes, no, unset };

// "2000,30000,..." as eight milliseconds from 1 to 3600000; none otherwise.
std::optional<std::vector<std::uint32_t>> parse_driver_timings(std::string_view text);
// "30000,60000" as two milliseconds from 1 to 3600000; none otherwise.
std::optional<std::vector<std::uint32_t>> parse_update_timeouts(std::string_view text);

// HOME when set and not empty, else the user database, else ".".
std::filesystem::path home_folder();
std::filesystem::path default_config_path();

// The whole file as a JSON object, or none (missing, unreadable, malformed, not an object).
std::optional<nlohmann::json> read_cncrc(const std::filesystem::path& path);
TlsSetting configured_tls(const nlohmann::json* document);
std::optional<std::string> configured_controller(const nlohmann::json* document);

// vantrel-driver beside the running program, when something is there.
std::optional<std::filesystem::path> bundled_driver();

}  // namespace config
