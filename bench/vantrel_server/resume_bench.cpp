// Reading a million skipped lines into the resume state and building the
// preamble: what a resume plan for a stop deep in a long program costs
// (target: well under a second).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/machine/resume.hpp"

namespace {

std::vector<std::string> numbered_program(std::size_t lines) {
  std::vector<std::string> out{"G21 G90 G54", "M3 S12000", "G0 X0 Y0 Z5", "G1 Z-1 F300"};
  for (std::size_t i = out.size(); i < lines; ++i)
    out.push_back("X" + std::to_string(i % 500) + ".125 Y" + std::to_string(i % 311) + ".5 (cut)");
  return out;
}

void ResumeAtLineOneMillion(benchmark::State& state) {
  const auto lines = numbered_program(1'000'000);
  for (auto _ : state) {
    machine::resume::ModalState modal;
    std::vector<machine::resume::Warning> warnings;
    for (const auto& line : lines) machine::resume::apply(machine::resume::words(line), modal, warnings);
    auto preamble = machine::resume::preamble(modal, 5.0, lines.size() + 1, machine::resume::Options{});
    benchmark::DoNotOptimize(preamble);
  }
}
BENCHMARK(ResumeAtLineOneMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
