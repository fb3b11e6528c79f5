#include "server/runtime/time.hpp"

#include <optional>

#include "server/runtime/wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rt {

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { return sleep_until(detail::deadline_after(d)); }

struct Interval::Impl {
  Clock::duration period;
  MissedTick missed;
  Clock::time_point due;
  // Made on the first tick, on the ticking task's executor.
  std::optional<asio::steady_timer> timer;
};

Interval::Interval(Clock::duration period, MissedTick missed)
    : impl_(std::make_unique<Impl>(
          Impl{period > Clock::duration::zero() ? period : Clock::duration(1), missed,
               Clock::now(), std::nullopt})) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

// The state is taken when the awaitable is made, not when it first runs: the
// Interval may be moved in between, and the state moves with it.
asio::awaitable<Clock::time_point> Interval::tick() { return tick_on(*impl_); }

asio::awaitable<Clock::time_point> Interval::tick_on(Impl& s) {
  if (!s.timer) s.timer.emplace(co_await asio::this_coro::executor);
  if (Clock::now() < s.due) {
    s.timer->expires_at(s.due);
    co_await s.timer->async_wait(asio::use_awaitable);
  }
  const Clock::time_point due = s.due;
  // A tick taken within a few milliseconds of its time is on time; the
  // rhythm only changes for ticks that were really missed.
  const auto now = Clock::now();
  if (s.missed == MissedTick::delay && now > due + std::chrono::milliseconds(5)) {
    s.due = detail::deadline_after(s.period, now);
  } else {
    s.due = detail::deadline_after(s.period, s.due);
  }
  co_return due;
}

Clock::time_point Interval::next_due() const { return impl_->due; }

void Interval::reset() { impl_->due = detail::deadline_after(impl_->period); }

}  // namespace rt
