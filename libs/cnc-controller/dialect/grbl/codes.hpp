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

}  // namespace cnc_controller::dialect::grbl::codes
