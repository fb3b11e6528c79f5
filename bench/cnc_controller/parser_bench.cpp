// Reply parsing speed: the controller parses every received line, and a
// status report arrives several times a second while a program streams.

#include <benchmark/benchmark.h>

#include <string>

#include "cnc-controller/dialect/grbl/parser.hpp"
#include "cnc-controller/machine_state.hpp"

namespace {

using cnc_controller::parser::parse_line;

void BM_ParseOk(benchmark::State& state) {
  const std::string line = "ok";
  for (auto _ : state) {
    auto r = parse_line(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseOk);

const std::string kStatus =
    "<Run|MPos:-123.456,78.900,-4.250|Bf:15,128|FS:1200,18000|Pn:XZ|WCO:-10.000,5.000,0.000|"
    "Ov:100,100,100|A:SF>";

void BM_ParseStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto r = parse_line(kStatus);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStatus);

void BM_ParseStatusGrblHal(benchmark::State& state) {
  const std::string line =
      "<Run|MPos:-123.456,78.900,-4.250,90.000|Bf:35,1023|Ln:1234|FS:1200,18000|Pn:PXYZ|"
      "Ov:100,100,100|A:SFM|SD:45.2,/sd/part.nc|T:3|H:1,7>";
  for (auto _ : state) {
    auto r = parse_line(line);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseStatusGrblHal);

// Parsing and merging, with the work position derived from the cached offset.
void BM_ParseAndApplyStatus(benchmark::State& state) {
  cnc_controller::state::MachineState machine;
  machine.apply(parse_line(kStatus));
  const std::string line = "<Run|MPos:-123.456,78.900,-4.250|Bf:15,128|FS:1200,18000>";
  for (auto _ : state) {
    machine.apply(parse_line(line));
    benchmark::DoNotOptimize(machine);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndApplyStatus);

}  // namespace
