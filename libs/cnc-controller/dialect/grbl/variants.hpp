#pragma once
// Which member of the Grbl family a controller runs, told from its replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cnc-controller/dialect/grbl/response.hpp"

namespace cnc_controller::dialect::grbl::variants {

// The family byte: 0 Grbl, 1 grblHAL, 2 FluidNC.
enum class Family : std::uint8_t { Grbl = 0, GrblHal = 1, FluidNc = 2 };

// "Grbl", "grblHAL", "FluidNC".
std::string_view family_name(Family family);

// The version FluidNC gives after the first "FluidNC" in `text` ("FluidNC
// v3.4.2" gives 3.4.2); none when there is none.
std::optional<std::string> fluidnc_version(std::string_view text);

// The firmware identity as the apps are told it: unknown until a reply tells.
struct Identity {
  std::optional<Family> family;
  std::optional<std::string> version;

  // Takes in one reply; true when the family or the version changed.
  bool heard(const Response& response);

  friend bool operator==(const Identity&, const Identity&) = default;
};

}  // namespace cnc_controller::dialect::grbl::variants
