#pragma once
// The system this program was built for, as the self-update sees it: which
// releases it takes, and so whether it lives in a macOS app bundle. A fact
// of the build, like the tool table: the hand-over's test programs link a
// definition of their own, so that an app update runs on this machine, the
// same code against the stand-in tools.

#include <optional>

#include "server/update/names.hpp"

namespace update::host {

// The build the update service publishes for this program; none on a
// system it publishes nothing for.
std::optional<Platform> platform();

// Whether this program is installed as a macOS app.
inline bool is_macos() {
  const auto p = platform();
  return p == Platform::macos_arm64 || p == Platform::macos_x64;
}

}  // namespace update::host
