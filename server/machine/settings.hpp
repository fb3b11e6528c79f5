#pragma once
// The machine settings: app-side preferences that belong to one machine
// (jogging, probing and touch plates, the job link height and spindle dwell,
// work-coordinate labels, laser profiles, wizard states). Kept as an open
// object in the machine configuration; only the top-level keys, the size of
// each value and the "job" value are checked.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/fwd.hpp"
#include "server/machine/store.hpp"

namespace machine::settings {

// Every value is limited to this many bytes of compact JSON.
inline constexpr std::size_t kValueLimit = 65536;

struct JobSettings {
  double link_machine_z = 0;         // mm, machine coordinates
  double spindle_dwell_seconds = 0;  // 0 to 60
  friend bool operator==(const JobSettings&, const JobSettings&) = default;
};

// The "job" value read by its rules, or the sentence of the rule it breaks.
std::expected<JobSettings, std::string> job_settings(const json::Value& value);

// The touch plate height of a machine-settings object for the tool-change
// settings `tool`: the thickness of the "probe" tool they name, else their
// "touchPlateHeight", else 0.
double touch_plate_height(const json::Value& settings, const json::Value& tool);

struct Refusal {
  enum class Kind { unknown_key, invalid_job, no_value, too_large, too_deep, not_saved };
  Kind kind;
  // The key (unknown key, too large, too deep), the rule's sentence (invalid job) or
  // the storage error's text (not saved).
  std::string detail;

  std::string sentence() const;
  // {"msg": sentence}
  json::Value body() const;
};

class MachineSettings {
 public:
  explicit MachineSettings(store::ConfigStore store) : store_(std::move(store)) {}

  // {"settings": the whole object}
  json::Value fetch() const;
  std::optional<json::Value> get(std::string_view key) const;
  // Checks and stores one key from a request body {"value": ...}. A failed
  // save leaves the settings as they were before the call.
  std::expected<std::pair<std::string, json::Value>, Refusal> update(std::string_view key,
                                                                      const json::Value& body) const;
  // The stored "job" value, when present and valid.
  std::optional<JobSettings> job() const;
  // The touch plate height for tool changes: the thickness of the probe tool
  // the tool-change settings name, else their "touchPlateHeight", else 0.
  double touch_plate_height(const json::Value& tool) const;

 private:
  store::ConfigStore store_;
};

}  // namespace machine::settings
