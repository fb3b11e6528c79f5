// The in-order work of the upload's analysis, alone: the lines are parsed
// beforehand (without tokens, as the upload's parsers do) so that only what
// follows them one by one is timed. The analysis pass and the controller's
// refusal check over the same lines; MiB/s of program text (line endings
// included) and ns per line. The upload needs the pass to keep pace with the
// body as it arrives, about 340 MiB/s.
//
// The programs: 0 the upload benchmark's plain moves, 1 a CAM program with
// line numbers, comments and arcs, 2 to 5 the generated kinds (finishing3d,
// cam2d, laser, drilling).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../cnc_gcode/program.hpp"
#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/modes.hpp"
#include "generator.hpp"
#include "job-library/analysis.hpp"
#include "job-library/text.hpp"

namespace {

using namespace job_library;

constexpr std::size_t pool_lines = 400'000;

std::vector<std::string> program_lines(int which) {
  if (which == 0) {
    std::vector<std::string> out;
    char line[64];
    for (std::size_t i = 0; i < pool_lines; ++i) {
      const int j = static_cast<int>(i % 4096);
      const int n =
          std::snprintf(line, sizeof line, "G1 X%d.%03d Y%d.%03d F1200", j % 97, j % 1000, j % 89, (j * 7) % 1000);
      out.emplace_back(line, static_cast<std::size_t>(n));
    }
    return out;
  }
  if (which == 1) return bench_program::lines(pool_lines);
  return bench_programs::lines_of(static_cast<bench_programs::Kind>(which - 2), pool_lines);
}

const char* program_name(int which) {
  static const char* names[] = {"upload", "cam", "finishing3d", "cam2d", "laser", "drilling"};
  return names[which];
}

struct Parsed {
  std::vector<text::Parsed> lines;
  std::int64_t bytes = 0;
};

const Parsed& parsed_program(int which) {
  static std::vector<std::unique_ptr<Parsed>> cache(6);
  auto& slot = cache[static_cast<std::size_t>(which)];
  if (!slot) {
    slot = std::make_unique<Parsed>();
    slot->lines.reserve(pool_lines);
    for (const auto& l : program_lines(which)) {
      slot->lines.emplace_back().assign_words(l);
      slot->bytes += static_cast<std::int64_t>(l.size() + 1);
    }
  }
  return *slot;
}

void rates(benchmark::State& state, const Parsed& p) {
  const auto lines = static_cast<double>(state.iterations()) * static_cast<double>(p.lines.size());
  state.SetBytesProcessed(state.iterations() * p.bytes);
  state.counters["ns/line"] = benchmark::Counter(lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                 benchmark::Counter::kIs1000);
  state.SetLabel(program_name(static_cast<int>(state.range(0))));
}

// Target: at least 400 MiB/s on every program.
void BM_AnalysisPass(benchmark::State& state) {
  const auto& p = parsed_program(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    analysis::Pass pass;
    std::uint64_t n = 0;
    for (const auto& l : p.lines) pass.line(++n, l);
    auto a = std::move(pass).finish();
    benchmark::DoNotOptimize(a);
  }
  rates(state, p);
}
BENCHMARK(BM_AnalysisPass)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Target: at least 400 MiB/s on every program. The modal state and feed are
// followed as the estimate follows them.
void BM_GrblRefusal(benchmark::State& state) {
  const auto& p = parsed_program(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cnc_gcode::modes::Modes modes;
    double feed = 0;
    std::uint64_t refused = 0;
    for (const auto& l : p.lines) {
      if (l.words.empty() || l.code.starts_with('$')) continue;
      if (cnc_gcode::grbl::refusal(l.code, l.words, modes, feed)) {
        ++refused;
        continue;
      }
      modes.apply(l.words);
      for (const auto& w : l.words)
        if (w.letter == 'F' && w.value) feed = *w.value;
    }
    benchmark::DoNotOptimize(refused);
  }
  rates(state, p);
}
BENCHMARK(BM_GrblRefusal)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
