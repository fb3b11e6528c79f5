#pragma once
// The texts of Grbl-family error and alarm codes, and the reason word each
// code is given for the apps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cnc-controller/dialect/grbl/variants.hpp"

namespace cnc_controller::dialect::grbl::codes {

enum class ErrorReason : std::uint8_t {
  Locked = 0,
  NotIdle,
  HomingDisabled,
  SoftLimitsNeedHoming,
  TravelExceeded,
  DoorOpen,
  LaserModeDisabled,
  UnsupportedCommand,
  InvalidSettingValue,
  SettingsRestored,
  LineTooLong,
  InvalidJog,
  InvalidGcode,
  Unknown,  // 13
};

enum class AlarmReason : std::uint8_t {
  HardLimit = 0,
  SoftLimit,
  AbortedDuringMotion,
  ProbeAlreadyTriggered,
  ProbeNoContact,
  HomingInterrupted,
  HomingDoorOpened,
  HomingPullOffFailed,
  HomingSwitchNotFound,
  EmergencyStop,
  Unknown,  // 10
};

// "locked", "notIdle", ... "unknown".
std::string_view reason_word(ErrorReason reason);
std::string_view reason_word(AlarmReason reason);

// The text of an error code, the same in every family; none for unknown codes.
std::optional<std::string> error_text(std::uint32_t code);
// The reason of an error; an error without a number is Unknown.
ErrorReason error_reason(std::optional<std::uint32_t> code);

// The text of an alarm code in a family; none for unknown codes.
std::optional<std::string> alarm_text(variants::Family family, std::uint32_t code);
// The reason of an alarm; an alarm without a number is Unknown.
AlarmReason alarm_reason(variants::Family family, std::optional<std::uint32_t> code);

// The console form of an error reply: "error:9 (G-code lock)" when its code
// has a known text, else the reply's own text.
std::string error_message(const reply::Error& error);
// "ALARM:1 (Hard limit)" when the code has a known text in the family, else
// the reply's own text.
std::string alarm_message(variants::Family family, const reply::Alarm& alarm);

}  // namespace cnc_controller::dialect::grbl::codes
