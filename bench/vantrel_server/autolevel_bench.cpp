// Planning the largest autolevel grid: 10,000 points, their 70,000 probing
// lines and the reset map (target: under 50 ms).

#include <benchmark/benchmark.h>

#include "json/value.hpp"
#include "server/machine/autolevel/autolevel.hpp"

namespace {

void PlanTenThousandPoints(benchmark::State& state) {
  // A default configuration in memory, with a path that is not expected to exist.
  machine::store::ConfigStore store(machine::store::MachineConfig{}, "/nonexistent/vantrel-config.json");
  machine::autolevel::Autolevel autolevel(store);
  // X runs from 0 to 99 in steps of 1 and Y from 0 to 49.5 in steps of 0.5: 100 positions each, so
  // 100 x 100 = 10,000 points. A change here must keep that product, as the loop checks it.
  const json::Value parameters{{"clearanceZ", 5}, {"startZ", 1},    {"endZ", -5},   {"feedrate", "120.0"},
                               {"startX", 0},     {"endX", 99},     {"stepX", 1},   {"startY", 0},
                               {"endY", 49.5},    {"stepY", 0.5}};
  const machine::autolevel::MachineState machine;
  for (auto _ : state) {
    auto plan = autolevel.start(parameters, machine);
    if (!plan || plan->points != 10000) state.SkipWithError("the grid was not planned");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(PlanTenThousandPoints)->Unit(benchmark::kMillisecond);

}  // namespace
