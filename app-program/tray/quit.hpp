#pragma once
// The request to quit from outside: SIGTERM sets it, the event pump takes it.

namespace tray {

// The SIGTERM handler: sets the quit flag and nothing else (one atomic
// store, safe in a signal handler).
void on_sigterm(int signal);

// Installs `on_sigterm` for SIGTERM; false when the system refuses.
bool install_sigterm_handler();

// Reads and clears the quit flag in one exchange.
bool take_quit_request();

}  // namespace tray
