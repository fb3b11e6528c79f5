#pragma once
// The update settings: how the updater may act (policy, channel, install
// window, quiet period) and what it remembers (last check, pending install,
// failed versions), in memory and in "vantrel-update.json".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "support/error.hpp"

namespace json {
class Reader;
}

namespace update {

enum class Channel : std::uint8_t { stable, beta };
std::string_view channel_name(Channel channel);

}  // namespace update

namespace update::settings {

enum class Policy : std::uint8_t { automatic, ask, off };
std::string_view policy_name(Policy policy);
// Exactly "auto", "ask" or "off"; otherwise "unknown policy " and the text.
std::expected<Policy, std::string> policy_from_str(std::string_view text);

// Minutes of the local day, 0 to 1439; start never equals end.
struct Window {
  std::uint16_t start = 2 * 60;
  std::uint16_t end = 5 * 60;
  // start <= m < end, or for a window over midnight m >= start or m < end.
  bool contains(std::uint16_t minute) const;
  friend bool operator==(const Window&, const Window&) = default;
};

// "HH:MM" to the minute of the day, or the text and " is not a time of day (HH:MM)".
std::expected<std::uint16_t, std::string> parse_hhmm(std::string_view text);
std::string hhmm(std::uint16_t minute);
// Both times through parse_hhmm, start first; equal times are refused.
std::expected<Window, std::string> window_of(std::string_view start, std::string_view end);

struct Failure {
  std::string version;
  std::string reason;
  std::string at;
  friend bool operator==(const Failure&, const Failure&) = default;
};

struct PendingInstall {
  std::string from;
  std::string to;
  friend bool operator==(const PendingInstall&, const PendingInstall&) = default;
};

inline constexpr std::size_t kMaxFailures = 10;

struct Settings {
  Channel channel = Channel::stable;
  Policy policy = Policy::ask;
  Window window;
  std::uint32_t quiet_minutes = 10;
  std::optional<std::string> last_check;
  std::vector<Failure> failed;  // oldest first
  std::optional<PendingInstall> installing;

  bool has_failed(std::string_view version) const;
  // Moves the version to the end with its new reason and time; keeps the newest ten.
  void record_failure(std::string version, std::string reason, std::string at);
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Adds the failures of `on_disk` whose versions `settings` lacks, before its
// own, keeping the newest ten.
void merge_failures(Settings& settings, const std::vector<Failure>& on_disk);

// The file's text: pretty-printed, keys in field order, no final line break.
std::string to_text(const Settings& settings);
json::Result<Settings> from_text(std::string_view text);

class SettingsFile {
 public:
  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Never fails: a file that cannot be read gives the defaults quietly; one
  // that reads but does not parse gives the defaults with a warning, and is
  // first copied beside itself (the backup the warning names) so that the
  // next save does not lose what it held.
  Settings load() const;
  // Failures recorded in the file by another process (the update helper)
  // that `settings` does not know are merged into it first, so a save never
  // drops one; then the whole file is replaced.
  support::Result<> save(Settings& settings) const;
  support::Result<> save(const Settings& settings) const {
    Settings copy = settings;
    return save(copy);
  }
  // load, Settings::record_failure, save.
  support::Result<> record_failure(std::string version, std::string reason, std::string at) const;

  // Where an unreadable file is kept.
  std::filesystem::path backup() const;

 private:
  std::filesystem::path path_;
};

// The body of a settings change: each member absent or null leaves that setting.
struct WindowChange {
  std::string start;
  std::string end;
};
struct SettingsChange {
  std::optional<std::string> policy;
  std::optional<std::string> channel;
  std::optional<WindowChange> window;
};
// The whole body: one object, white space around it and nothing else.
json::Result<SettingsChange> read_settings_change(std::string_view body);

// The body of an install request: the blockers the user accepts.
struct InstallRequest {
  std::vector<std::string> acknowledge;
};
json::Result<InstallRequest> read_install_request(std::string_view body);

}  // namespace update::settings
