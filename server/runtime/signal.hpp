#pragma once
// Waiting for process signals (SIGTERM, SIGINT, ...) from a task.
//
// Once a listener for a signal has been installed, the process keeps handling
// that signal for the rest of its life: a later delivery while no listener
// exists (for example during the orderly stop) is absorbed instead of taking
// the default action. Before the first listener the signal keeps its default
// action.
//
// Thread safety: distinct objects: safe (listeners of the same signal each get
// their share of its deliveries); a shared object: unsafe, a listener belongs to
// one task at a time.

#include <concepts>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/error.hpp"

namespace rt {

class SignalListener {
 public:
  // Starts listening for `signals` on `ex`. Fails with the system's error
  // when a signal cannot be handled.
  static support::Result<SignalListener> install(const boost::asio::any_io_executor& ex,
                                                 std::span<const int> signals);
  // install(ex, SIGTERM, SIGINT). (A braced list would do as well in plain
  // code, but g++ 12 rejects one in an expression that also holds a co_await.)
  template <std::same_as<int>... Signals>
  static support::Result<SignalListener> install(const boost::asio::any_io_executor& ex,
                                                 Signals... signals) {
    const int list[] = {signals...};
    return install(ex, std::span<const int>(list));
  }

  SignalListener(SignalListener&&) noexcept;
  SignalListener& operator=(SignalListener&&) noexcept;
  ~SignalListener();

  // The number of the next signal delivered. Signals that arrived since the
  // listener was installed and were not yet waited for count. The awaitable
  // holds the listener's state, not this object: the listener may be moved
  // before the wait is awaited, but the object it was moved to must outlive
  // the wait.
  boost::asio::awaitable<support::Result<int>> wait();

 private:
  struct Impl;
  static boost::asio::awaitable<support::Result<int>> wait_on(Impl& impl);
  explicit SignalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
boost::asio::awaitable<support::Result<int>> wait_for_signal(std::vector<int> signals);
}  // namespace detail

// Installs a listener for the signals on the awaiting task's executor and
// waits for the first of them; gives its number:
//     auto signal = co_await rt::wait_for_signal(SIGTERM, SIGINT);
template <std::same_as<int>... Signals>
boost::asio::awaitable<support::Result<int>> wait_for_signal(Signals... signals) {
  return detail::wait_for_signal(std::vector<int>{signals...});
}

}  // namespace rt
