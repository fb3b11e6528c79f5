/*
 * Runs a simulated Grbl controller behind a mutex and presents it as a reader and a writer sharing
 * one state. Simulated time has no thread of its own: reads and writes first advance the
 * controller by the scaled clock time since the previous call, then take its output or hand it
 * bytes. A read that finds no output sleeps on the condition variable, which the writer signals
 * after new bytes and on destruction. Destroying the writer empties the state, and reads then
 * return 0.
 */
#include "server/simulator/simulated.hpp"

#include <algorithm>
#include <cmath>

namespace simulator {
namespace transport = cnc_controller::transport;
using namespace std::chrono;

namespace {

class SystemClock final : public Clock {
 public:
  nanoseconds now() override { return steady_clock::now().time_since_epoch(); }
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, nanoseconds timeout) override {
    cv.wait_for(lock, timeout);
  }
};

// Lets the simulated time that passed since the last call act on the controller.
void bring_up_to_date(SimulatorState& s, Clock& clock) {
  const nanoseconds now = clock.now();
  // A clock reading earlier than the last one counts as no time, so the controller never goes
  // backwards. At scale 2, 50 ms of clock time becomes 0.1 simulated seconds.
  const nanoseconds elapsed = std::max(now - s.last, nanoseconds{0});
  s.last = now;
  s.controller.advance(duration<double>(elapsed).count() * s.time_scale);
}

// How long a read waits for output: until the front block should end, within
// 1 ms and 100 ms; the full 100 ms when nothing moves.
nanoseconds read_wait(const SimulatorState& s) {
  const auto need = s.controller.front_time_needed();
  if (!need || s.controller.held || !(s.time_scale > 0)) return kReadTimeout;
  // The need is in simulated seconds: 0.05 s left at scale 2 gives a 25 ms wait. The test above
  // keeps a zero scale out of the divisor.
  const double real = *need / s.time_scale;
  if (!(real > 0.001)) return milliseconds{1};
  if (real > 0.1) return kReadTimeout;
  return duration_cast<nanoseconds>(duration<double>(real));
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

nanoseconds ManualClock::now() {
  std::lock_guard g(mutex_);
  return now_;
}

void ManualClock::wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, nanoseconds timeout) {
  {
    // This mutex guards the bookkeeping alone and is released before the real wait below, so other
    // threads can still read or advance the clock meanwhile.
    std::lock_guard g(mutex_);
    waited_ += timeout;
    if (waits_pass_time_) {
      now_ += timeout;
      return;
    }
  }
  cv.wait_for(lock, timeout);
}

void ManualClock::advance(nanoseconds d) {
  std::lock_guard g(mutex_);
  now_ += d;
}

nanoseconds ManualClock::waited() const {
  std::lock_guard g(mutex_);
  return waited_;
}

grbl::Grbl start_controller() {
  grbl::Grbl g;
  g.position = g.planned = {-560, -380, -60};
  g.work_offsets[0] = {-560, -380, -70};
  g.homed = true;
  g.report_home_once = true;
  return g;
}

std::unique_ptr<Simulated> Simulated::create(double time_scale, std::shared_ptr<Clock> clock) {
  return std::make_unique<Simulated>(start_controller(), time_scale, std::move(clock));
}

Simulated::Simulated(grbl::Grbl controller, double time_scale, std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>()) {
  // Written as a negated comparison so that NaN is caught along with negative values.
  if (!(time_scale >= 0) || !std::isfinite(time_scale)) time_scale = 0;
  shared_->clock = std::move(clock);
  shared_->state.emplace(SimulatorState{std::move(controller), shared_->clock->now(), time_scale});
}

transport::IoResult<transport::Halves> Simulated::split() {
  if (!shared_) return transport::io_fail(transport::ErrorKind::Other, "the simulator was split already");
  transport::Halves halves{std::make_unique<SimulatedReader>(shared_),
                           std::make_unique<SimulatedWriter>(shared_)};
  // Giving up the reference is what makes a second split fail.
  shared_.reset();
  return halves;
}

transport::IoResult<std::size_t> SimulatedReader::read(std::span<char> dest) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->state) return 0;
  if (dest.empty()) return 0;
  Clock& clock = *shared_->clock;
  bring_up_to_date(*shared_->state, clock);
  if (!shared_->state->controller.has_output()) {
    clock.wait(shared_->cv, lock, read_wait(*shared_->state));
    // The wait releases the lock, so the writer may have closed meanwhile; the state must be
    // tested again before use.
    if (!shared_->state) return 0;
  }
  // Time spent waiting also moves the machine, so a reply that falls due during the wait is
  // returned by this same read.
  bring_up_to_date(*shared_->state, clock);
  const std::size_t n = shared_->state->controller.take_output(dest);
  // A count of 0 means a closed stream to the caller, so silence has to be an error instead.
  if (n == 0) return transport::io_fail(transport::ErrorKind::TimedOut, "the simulator sent nothing");
  return n;
}

transport::IoResult<std::size_t> SimulatedWriter::write(std::span<const char> bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state)
      return transport::io_fail(transport::ErrorKind::BrokenPipe, "the simulator is closed");
    bring_up_to_date(*shared_->state, *shared_->clock);
    shared_->state->controller.receive(std::string_view(bytes.data(), bytes.size()));
  }
  shared_->cv.notify_all();
  return bytes.size();
}

SimulatedWriter::~SimulatedWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->state.reset();
  }
  shared_->cv.notify_all();
}

}  // namespace simulator
