#pragma once
// The transport of the port named "simulator": a simulated Grbl controller
// behind a lock, driven by a clock whose time is scaled by a factor, and read
// like a serial port with a 100 ms time-out.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "cnc-controller/transport/transport.hpp"
#include "server/simulator/grbl.hpp"

namespace simulator {

// The monotonic clock of the simulator, and its one blocking wait. Tests give
// a clock whose time moves only when told (or when a wait lets it pass).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds now() = 0;
  // Waits on `cv` (releasing `lock`) until woken or `timeout` has passed.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::nanoseconds timeout) = 0;
};

// The system's monotonic clock with real waits.
std::shared_ptr<Clock> system_clock();

// Time that moves only by `advance`, and by the length of each wait when
// `waits_pass_time` is set: a read that would wait 40 ms returns at once with
// the clock 40 ms later, so a whole conversation runs in simulated time.
// Otherwise waits block for real (a writer wakes them) and time stands still.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool waits_pass_time = true) : waits_pass_time_(waits_pass_time) {}
  std::chrono::nanoseconds now() override;
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            std::chrono::nanoseconds timeout) override;
  void advance(std::chrono::nanoseconds d);
  // The sum of every wait asked for.
  std::chrono::nanoseconds waited() const;

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::chrono::nanoseconds waited_{0};
  bool waits_pass_time_;
};

struct SimulatorState {
  grbl::Grbl controller;
  std::chrono::nanoseconds last;  // when simulated time was last brought up to date
  double time_scale;              // simulated seconds per real second
};

struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<SimulatorState> state;  // absent once the writing half is closed
  std::shared_ptr<Clock> clock;
};

// A read that finds nothing waits at most this long, like a serial port.
inline constexpr std::chrono::milliseconds kReadTimeout{100};

// The controller as the port "simulator" starts it: at machine X −560, Y −380,
// Z −60, its G54 zero 10 mm above the probed surface, homed, and its first
// status report naming the state "Home".
grbl::Grbl start_controller();

class Simulated final : public cnc_controller::transport::Transport {
 public:
  // A new simulated machine in its start state. A time scale below 0 (or not
  // a number) is taken as 0: simulated time stands still.
  static std::unique_ptr<Simulated> create(double time_scale,
                                           std::shared_ptr<Clock> clock = system_clock());
  // Any controller; the clock starts counting now.
  Simulated(grbl::Grbl controller, double time_scale, std::shared_ptr<Clock> clock);

  cnc_controller::transport::IoResult<cnc_controller::transport::Halves> split() override;

  // The shared state, for callers that must look at the controller.
  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

class SimulatedReader final : public cnc_controller::transport::Reader {
 public:
  explicit SimulatedReader(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  cnc_controller::transport::IoResult<std::size_t> read(std::span<char> dest) override;

 private:
  std::shared_ptr<Shared> shared_;
};

class SimulatedWriter final : public cnc_controller::transport::Writer {
 public:
  explicit SimulatedWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~SimulatedWriter() override;  // closes the simulator
  SimulatedWriter(const SimulatedWriter&) = delete;
  SimulatedWriter& operator=(const SimulatedWriter&) = delete;
  cnc_controller::transport::IoResult<std::size_t> write(std::span<const char> bytes) override;
  cnc_controller::transport::IoResult<void> flush() override { return {}; }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace simulator
