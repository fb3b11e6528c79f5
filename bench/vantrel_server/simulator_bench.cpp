// How fast the simulated machine takes lines, and how rarely an idle one wakes
// its reader.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/simulator/simulated.hpp"

namespace {

// Moves of 10 mm back and forth inside the travel, one line per write as the
// controller thread writes them; output drained every few lines.
void BM_SimulatorAcceptsLines(benchmark::State& state) {
  auto sim = simulator::Simulated::create(static_cast<double>(state.range(0)));
  auto shared = sim->shared();
  auto h = std::move(*sim->split());
  const std::string lines[2] = {"G1 X-10 Y-5 F3000\n", "G1 X0 Y0 F3000\n"};
  char buf[8192];
  (void)h.reader->read(buf);  // the banner
  std::size_t n = 0;
  for (auto _ : state) {
    (void)h.writer->write_all(lines[n & 1]);
    if ((++n & 7) == 0) {
      auto r = h.reader->read(buf);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  // Lines taken but not yet interpreted: the simulator kept up when this is small.
  std::lock_guard lock(shared->mutex);
  state.counters["backlog_lines"] = static_cast<double>(shared->state->controller.received.size());
}
BENCHMARK(BM_SimulatorAcceptsLines)->Arg(1000000)->Arg(100000000);

// The controller alone, without the lock and the clock.
void BM_ControllerInterpretsLines(benchmark::State& state) {
  simulator::grbl::Grbl g = simulator::start_controller();
  const std::string lines[2] = {"G1 X-10 Y-5 F3000\n", "G1 X0 Y0 F3000\n"};
  char buf[8192];
  std::size_t n = 0;
  for (auto _ : state) {
    g.receive(lines[n & 1]);
    g.advance(1.0);
    if ((++n & 7) == 0) benchmark::DoNotOptimize(g.take_output(buf));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ControllerInterpretsLines);

// A reader thread on an idle simulator at time scale 1 (and behind a long
// dwell): how many times a second its reads return.
void BM_IdleReaderWakeups(benchmark::State& state) {
  const bool dwell = state.range(0) != 0;
  for (auto _ : state) {
    auto sim = simulator::Simulated::create(1.0);
    auto h = std::move(*sim->split());
    char buf[4096];
    (void)h.reader->read(buf);
    if (dwell) {
      (void)h.writer->write_all("G4 P3600\n");
    }
    std::size_t wakes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      (void)h.reader->read(buf);
      ++wakes;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["wakes_per_second"] = static_cast<double>(wakes) / seconds;
  }
}
BENCHMARK(BM_IdleReaderWakeups)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
