#pragma once
// The one waiting primitive every channel and join handle is built on.
//
// A channel keeps its data under `Core::mutex`. Whoever changes something a
// waiter may care about calls `Core::notify` on the matching `Event` while
// holding the mutex: the event's generation moves on, every coroutine waiting on
// it is scheduled on its own executor, and every plain thread blocked on
// `Core::cv` wakes up.
//
// Waiting only says "look again". A coroutine checks the channel under the
// mutex, notes the event's generation, unlocks and awaits `wait_change`; after it
// resumes it checks again. A value is therefore only ever taken from a channel
// by a coroutine that is running, never handed to one that may be cancelled
// before it runs: a receive that is cancelled (for example as the losing side
// of `recv() || timer`) leaves every value where it was. When the cancellation
// arrives after the wake-up was scheduled but before it ran, the wait still
// ends as cancelled, so the channel is not touched.
//
// Tasks that are still waiting when their io_context is destroyed are
// destroyed with it, as Asio's own operations are.
//
// Thread safety: distinct objects: safe; a shared object: a Core is safe to use
// from any thread under the rules above (its data only with its mutex held).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace rt::detail {

class Waiter;

// `from` + `limit`, saturated at the ends of the clock's range, so that a limit
// of duration::max() means "no limit" instead of an overflow.
inline std::chrono::steady_clock::time_point deadline_after(
    std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now()) {
  using TP = std::chrono::steady_clock::time_point;
  if (limit > std::chrono::steady_clock::duration::zero() && from.time_since_epoch() > TP::max().time_since_epoch() - limit)
    return TP::max();
  if (limit < std::chrono::steady_clock::duration::zero() && from.time_since_epoch() < TP::min().time_since_epoch() - limit)
    return TP::min();
  return from + limit;
}

// Something a waiter can wait for: "a value arrived", "space was freed", ...
struct Event {
  std::uint64_t generation = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
};

struct Core {
  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  virtual ~Core() = default;

  // Call with `mutex` held. Wakes every coroutine waiting on `event` and every
  // thread blocked on `cv`.
  void notify(Event& event);
  // The same for the coroutines only; the caller wakes the blocked threads
  // with `cv.notify_all()` once it has released `mutex`, so that a thread does
  // not wake only to wait for the mutex the notifier still holds.
  void notify_tasks(Event& event);

  std::mutex mutex;
  std::condition_variable cv;
};

// Completes once `event.generation` differs from `seen`; at once when it
// already does. Throws boost::system::system_error (operation_aborted) when
// the awaiting coroutine is cancelled first. `core` must own `event`.
boost::asio::awaitable<void> wait_change(std::shared_ptr<Core> core, Event& event,
                                         std::uint64_t seen);

// As `wait_change`, bounded by a deadline: true when the event changed, false
// when the deadline passed first.
boost::asio::awaitable<bool> wait_change_until(std::shared_ptr<Core> core, Event& event,
                                               std::uint64_t seen,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace rt::detail
