// The in-order work of the upload's analysis, alone: the lines are parsed
// beforehand (without tokens, as the upload's parsers do) so that only what
// follows them one by one is timed. The analysis pass and the controller's
// refusal check over the same lines; MiB/s of program text (line endings
// included) and ns per line. The upload needs the pass to keep pace with the
// body as it arrives, about 340 MiB/s.
//
// Each over the program parsed whole beforehand (the lines spread over a
// large part of memory: the harder case) and, "Stretched", by stretches
// parsed just before, as the upload hands them over.
//
// The programs: 0 the upload benchmark's plain moves, 1 a CAM program with
// line numbers, comments and arcs, 2 to 5 the generated kinds (finishing3d,
// cam2d, laser, drilling).

#include <benchmark/benchmark.h>

#include <chrono>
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

const std::vector<std::string>& program_text(int which) {
  static std::vector<std::unique_ptr<std::vector<std::string>>> cache(6);
  auto& slot = cache[static_cast<std::size_t>(which)];
  if (!slot) slot = std::make_unique<std::vector<std::string>>(program_lines(which));
  return *slot;
}

// The program in stretches of about 32 KiB, each parsed just before it is
// followed, as the upload's parsers hand them over: the parsed lines are at
// hand in the cache rather than spread over a large program held whole.
// Only the calls of `each` are timed; gives their seconds.
class Stretches {
 public:
  explicit Stretches(const std::vector<std::string>& text) : text_(text) {}

  template <class Each>
  double run(Each&& each) {
    double seconds = 0;
    for (std::size_t i = 0; i < text_.size();) {
      std::size_t n = 0;
      for (std::size_t bytes = 0; i + n < text_.size() && bytes < (32u << 10); ++n) {
        if (parsed_.size() <= n) parsed_.emplace_back();
        parsed_[n].assign_words(text_[i + n]);
        bytes += text_[i + n].size() + 1;
      }
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t k = 0; k < n; ++k) each(parsed_[k]);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      i += n;
    }
    return seconds;
  }

 private:
  const std::vector<std::string>& text_;
  std::vector<text::Parsed> parsed_;
};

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

// The same two by stretches (see Stretches).
void BM_AnalysisPassStretched(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Stretches stretches(program_text(which));
  for (auto _ : state) {
    analysis::Pass pass;
    std::uint64_t n = 0;
    state.SetIterationTime(stretches.run([&](const text::Parsed& l) { pass.line(++n, l); }));
    auto a = std::move(pass).finish();
    benchmark::DoNotOptimize(a);
  }
  rates(state, parsed_program(which));
}
BENCHMARK(BM_AnalysisPassStretched)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GrblRefusalStretched(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Stretches stretches(program_text(which));
  for (auto _ : state) {
    cnc_gcode::modes::Modes modes;
    double feed = 0;
    std::uint64_t refused = 0;
    state.SetIterationTime(stretches.run([&](const text::Parsed& l) {
      if (l.words.empty() || l.code.starts_with('$')) return;
      if (cnc_gcode::grbl::refusal(l.code, l.words, modes, feed)) {
        ++refused;
        return;
      }
      modes.apply(l.words);
      for (const auto& w : l.words)
        if (w.letter == 'F' && w.value) feed = *w.value;
    }));
    benchmark::DoNotOptimize(refused);
  }
  rates(state, parsed_program(which));
}
BENCHMARK(BM_GrblRefusalStretched)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
