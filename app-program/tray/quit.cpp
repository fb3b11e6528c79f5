#include "tray/quit.hpp"

#include <atomic>
#include <csignal>

namespace tray {

namespace quit_detail {
std::atomic<bool> quit_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace quit_detail

void on_sigterm(int) { quit_detail::quit_requested.store(true); }

bool install_sigterm_handler() {
  struct sigaction action {};
  action.sa_handler = &on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // a wait that the signal breaks ends, so the pump sees the flag soon
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool take_quit_request() { return quit_detail::quit_requested.exchange(false); }

}  // namespace tray
