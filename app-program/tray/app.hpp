#pragma once
// The start-up of the menu-bar app, everything between the process entry and
// the menu-bar loop: the data folder (with the one-time copy of an earlier
// one into the app group's container), the language, the single-instance
// lock, the quit request on SIGTERM, logging, the in-process server host and
// the loop.

#include "server/config.hpp"
#include "support/error.hpp"

namespace tray::app {

inline constexpr const char* kAbout =
    "Vantrel Server on the desktop: the server, with its icon in the notification area (Windows) or the menu bar "
    "(macOS). Quitting it stops the server";

// Returns when the loop has ended, or at once (successfully) when another
// holder has the lock.
support::Result<void> run(config::RunArgs args);

}  // namespace tray::app
