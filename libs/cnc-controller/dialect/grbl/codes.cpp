/*
 * Turns the numeric error and alarm codes of Grbl-family firmware into display text and into
 * machine-readable reasons. Errors are looked up in one table shared by all families, while alarms
 * try a table of the caller's family first and then fall back to codes common to every family. The
 * message functions build on the text functions and keep the reply's own text when a code is
 * absent or has no text. Everything is read from constant tables, so there is no state and no call
 * order.
 */
#include "cnc-controller/dialect/grbl/codes.hpp"

#include <array>

#include <fmt/format.h>

namespace cnc_controller::dialect::grbl::codes {
namespace {

using variants::Family;

struct ErrorEntry {
  std::uint32_t code;
  std::string_view text;
  ErrorReason reason;
};

// The codes have gaps at 18 and 19, so the position in the table is not the code and entries must
// be searched for. The reason cannot be derived from the text either: 5 and 17 share the text
// "Setting disabled" but have different reasons.
constexpr std::array<ErrorEntry, 20> kErrors = {{
    {1, "Expected command letter", ErrorReason::InvalidGcode},
    {2, "Bad number format", ErrorReason::InvalidGcode},
    {3, "Invalid statement", ErrorReason::UnsupportedCommand},
    {4, "Value < 0", ErrorReason::InvalidSettingValue},
    {5, "Setting disabled", ErrorReason::HomingDisabled},
    {6, "Value < 3 usec", ErrorReason::InvalidSettingValue},
    {7, "EEPROM read fail. Using defaults", ErrorReason::SettingsRestored},
    {8, "Not idle", ErrorReason::NotIdle},
    {9, "G-code lock", ErrorReason::Locked},
    {10, "Homing not enabled", ErrorReason::SoftLimitsNeedHoming},
    {11, "Line overflow", ErrorReason::LineTooLong},
    {12, "Step rate > 30kHz", ErrorReason::InvalidSettingValue},
    {13, "Check Door", ErrorReason::DoorOpen},
    {14, "Line length exceeded", ErrorReason::LineTooLong},
    {15, "Travel exceeded", ErrorReason::TravelExceeded},
    {16, "Invalid jog command", ErrorReason::InvalidJog},
    {17, "Setting disabled", ErrorReason::LaserModeDisabled},
    {20, "Unsupported command", ErrorReason::InvalidGcode},
    {21, "Modal group violation", ErrorReason::InvalidGcode},
    {22, "Undefined feed rate", ErrorReason::InvalidGcode},
}};

// The pointer refers to the constant table, so it stays valid for the whole run. Null means the
// code is not listed, which callers must still check against the 23 to 38 range.
const ErrorEntry* find_error(std::uint32_t code) {
  for (const auto& e : kErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

struct AlarmEntry {
  std::uint32_t code;
  std::string_view text;
  AlarmReason reason;
};

// Must stay dense and sorted from code 1, because alarm_text takes entry code - 1 without
// searching: code 3 reads entry 2, "Abort during cycle".
constexpr std::array<AlarmEntry, 9> kCommonAlarms = {{
    {1, "Hard limit", AlarmReason::HardLimit},
    {2, "Soft limit", AlarmReason::SoftLimit},
    {3, "Abort during cycle", AlarmReason::AbortedDuringMotion},
    {4, "Probe fail", AlarmReason::ProbeAlreadyTriggered},
    {5, "Probe fail", AlarmReason::ProbeNoContact},
    {6, "Homing fail", AlarmReason::HomingInterrupted},
    {7, "Homing fail", AlarmReason::HomingDoorOpened},
    {8, "Homing fail", AlarmReason::HomingPullOffFailed},
    {9, "Homing fail", AlarmReason::HomingSwitchNotFound},
}};

// From 10 upwards the numbers mean different things per family: 10 is "EStop asserted" here but
// "Spindle control" in the FluidNC table.
constexpr std::array<AlarmEntry, 9> kGrblHalAlarms = {{
    {10, "EStop asserted", AlarmReason::EmergencyStop},
    {11, "Homing required", AlarmReason::Unknown},
    {12, "Limit switch engaged", AlarmReason::HardLimit},
    {13, "Probe protection triggered", AlarmReason::Unknown},
    {14, "Spindle at speed timeout", AlarmReason::Unknown},
    {15, "Homing fail: second limit switch of an auto-squared axis not found",
     AlarmReason::HomingSwitchNotFound},
    {16, "Power on selftest failed", AlarmReason::Unknown},
    {17, "Motor fault", AlarmReason::Unknown},
    {18, "Homing fail: bad configuration", AlarmReason::Unknown},
}};

constexpr std::array<AlarmEntry, 6> kFluidNcAlarms = {{
    {10, "Spindle control", AlarmReason::Unknown},
    {11, "Control pin initially on", AlarmReason::Unknown},
    {12, "Ambiguous homing switch", AlarmReason::Unknown},
    {13, "Hard stop", AlarmReason::Unknown},
    {14, "Unhomed", AlarmReason::Unknown},
    {15, "Init", AlarmReason::Unknown},
}};

// Finds only what a family adds to the common alarms. Plain Grbl adds none, so its result is
// always null and the callers go on to their common handling.
const AlarmEntry* find_family_alarm(Family family, std::uint32_t code) {
  auto search = [code](const auto& table) -> const AlarmEntry* {
    for (const auto& e : table) {
      if (e.code == code) return &e;
    }
    return nullptr;
  };
  switch (family) {
    case Family::GrblHal: return search(kGrblHalAlarms);
    case Family::FluidNc: return search(kFluidNcAlarms);
    case Family::Grbl: return nullptr;
  }
  return nullptr;
}

}  // namespace

std::string_view reason_word(ErrorReason reason) {
  // Indexed by the enum's value, so the order must match ErrorReason exactly. A value past the end
  // gives "unknown" instead of reading outside the array.
  static constexpr std::array<std::string_view, 14> kWords = {
      "locked",           "notIdle",           "homingDisabled", "softLimitsNeedHoming",
      "travelExceeded",   "doorOpen",          "laserModeDisabled", "unsupportedCommand",
      "invalidSettingValue", "settingsRestored", "lineTooLong",    "invalidJog",
      "invalidGcode",     "unknown"};
  auto i = static_cast<std::size_t>(reason);
  return i < kWords.size() ? kWords[i] : "unknown";
}

std::string_view reason_word(AlarmReason reason) {
  // Same order as AlarmReason; a new reason needs its word at the same position.
  static constexpr std::array<std::string_view, 11> kWords = {
      "hardLimit",          "softLimit",          "abortedDuringMotion", "probeAlreadyTriggered",
      "probeNoContact",     "homingInterrupted",  "homingDoorOpened",    "homingPullOffFailed",
      "homingSwitchNotFound", "emergencyStop",    "unknown"};
  auto i = static_cast<std::size_t>(reason);
  return i < kWords.size() ? kWords[i] : "unknown";
}

std::optional<std::string> error_text(std::uint32_t code) {
  if (const ErrorEntry* e = find_error(code)) return std::string(e->text);
  // Codes 23 to 38 have no entries of their own and share one pattern, so 25 gives "Invalid gcode
  // ID:25". Codes such as 18 or 39 get no text.
  if (code >= 23 && code <= 38) return fmt::format("Invalid gcode ID:{}", code);
  return std::nullopt;
}

ErrorReason error_reason(std::optional<std::uint32_t> code) {
  if (!code) return ErrorReason::Unknown;
  if (const ErrorEntry* e = find_error(*code)) return e->reason;
  // The same range as in error_text; the two must change together, or a code would have a text
  // without a matching reason.
  if (*code >= 23 && *code <= 38) return ErrorReason::InvalidGcode;
  return ErrorReason::Unknown;
}

std::optional<std::string> alarm_text(Family family, std::uint32_t code) {
  if (const AlarmEntry* e = find_family_alarm(family, code)) return std::string(e->text);
  if (code >= 1 && code <= 9) return std::string(kCommonAlarms[code - 1].text);
  return std::nullopt;
}

AlarmReason alarm_reason(Family family, std::optional<std::uint32_t> code) {
  if (!code) return AlarmReason::Unknown;
  if (const AlarmEntry* e = find_family_alarm(family, *code)) return e->reason;
  // Relies on the first ten AlarmReason values following the code order: 1 becomes HardLimit (0)
  // and 10 becomes EmergencyStop (9). FluidNC's code 10 never gets here, since its own table has
  // already answered with Unknown.
  if (*code >= 1 && *code <= 10) return static_cast<AlarmReason>(*code - 1);
  return AlarmReason::Unknown;
}

std::string error_message(const reply::Error& error) {
  if (error.code) {
    // Code 25 gives "error:25 (Invalid gcode ID:25)", while 18 has no text and falls through to
    // the reply's own.
    if (auto text = error_text(*error.code)) return fmt::format("error:{} ({})", *error.code, *text);
  }
  return error.text;
}

std::string alarm_message(Family family, const reply::Alarm& alarm) {
  if (alarm.code) {
    // The family matters from code 10 on: 14 reads "Spindle at speed timeout" on grblHAL,
    // "Unhomed" on FluidNC, and falls back to the reply's text on plain Grbl.
    if (auto text = alarm_text(family, *alarm.code)) return fmt::format("ALARM:{} ({})", *alarm.code, *text);
  }
  return alarm.text;
}

}  // namespace cnc_controller::dialect::grbl::codes
