// The job-event fan-out's reaction to one event: the decision the event loop
// makes for every job event before it queues work. Target: under 50 us per
// event with a few registered devices.
#include <benchmark/benchmark.h>

#include "server/jobs/fanout.hpp"

namespace {

std::vector<push::ActivityTarget> targets(int n) {
  std::vector<push::ActivityTarget> out;
  for (int i = 0; i < n; ++i)
    out.push_back(push::ActivityTarget{"device-" + std::to_string(i), push::Ticket{"https://r.example", "s"},
                                       push::Ticket{"https://r.example", "u"}});
  return out;
}

void BM_ReactToProgress(benchmark::State& state) {
  jobs::JobEvents events;
  events.machine = "Shop";
  const auto t = targets(static_cast<int>(state.range(0)));
  std::int64_t now = 0;
  double progress = 0;
  for (auto _ : state) {
    jobs::DriverEvent e = jobs::MachineEvent{
        "job.progress", json::Value{{"phase", "running"}, {"progress", progress}, {"received", 10}, {"total", 100},
                                    {"remainingTime", 60000}, {"port", "simulator"}}};
    auto r = events.react(e, now, t);
    benchmark::DoNotOptimize(r);
    now += 250;
    progress = std::min(1.0, progress + 0.001);
  }
}
BENCHMARK(BM_ReactToProgress)->Arg(1)->Arg(20);

void BM_ReactToPause(benchmark::State& state) {
  jobs::JobEvents events;
  events.machine = "Shop";
  const auto t = targets(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    jobs::DriverEvent e =
        jobs::MachineEvent{"job.paused", json::Value{{"port", "simulator"}, {"reason", "M0"}, {"message", "Tool change"}}};
    auto r = events.react(e, 0, t);
    benchmark::DoNotOptimize(r);
    if (r.alert) benchmark::DoNotOptimize(r.alert->app_event());
  }
}
BENCHMARK(BM_ReactToPause)->Arg(20);

}  // namespace
