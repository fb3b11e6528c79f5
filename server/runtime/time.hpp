#pragma once
// Timers for tasks: sleeping, and interval timers.
//
// Thread safety: distinct objects: safe; a shared object: unsafe. An Interval
// belongs to one task at a time; `sleep_for` and `sleep_until` keep no state.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace rt {

using Clock = std::chrono::steady_clock;

// Completes after `d` on the awaiting task's executor; cancellable (it throws
// boost::system::system_error with operation_aborted when cancelled).
boost::asio::awaitable<void> sleep_for(Clock::duration d);
boost::asio::awaitable<void> sleep_until(Clock::time_point t);

// What an interval timer does with ticks it could not deliver on time.
enum class MissedTick {
  // Deliver them at once, one after the other, then keep the original rhythm.
  burst,
  // Deliver the late tick, then the next one full period after it.
  delay,
};

// Ticks every `period`; the first tick is due at construction. One task uses
// it at a time. A tick that is cancelled (for example the losing side of
// `tick() || rx.recv()`) stays due.
class Interval {
 public:
  explicit Interval(Clock::duration period, MissedTick missed = MissedTick::burst);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick; gives the time it was due. The awaitable holds the
  // timer's state, not this object: the Interval may be moved before it is
  // awaited, but the state must outlive the wait (the object it was moved to
  // must not be destroyed while the tick is awaited).
  boost::asio::awaitable<Clock::time_point> tick();

  // When the next tick is due.
  Clock::time_point next_due() const;
  // Makes the next tick due one period from now.
  void reset();

 private:
  struct Impl;
  static boost::asio::awaitable<Clock::time_point> tick_on(Impl& s);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rt
