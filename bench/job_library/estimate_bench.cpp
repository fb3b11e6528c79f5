/*
 * Feeds generated G-code to the job library's `Estimator` and measures lines per second, chords
 * per second and memory use. Each iteration builds a new estimator, gives it the lines in order
 * and then calls `finish()` on it as an rvalue, so the ledger is read before that call. The speed
 * benchmarks prepare their lines before timing starts, while the memory benchmark generates each
 * line as it goes, so the program itself is never held.
 */
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <vector>

#include "generator.hpp"
#include "job-library/estimate/machine.hpp"

namespace {

using bench_programs::Kind;
using bench_programs::lines_of;
using job_library::estimate::Estimator;

// Target: at least 1.5 M lines/s, each line parsed and stepped.
void BM_EstimatorLines(benchmark::State& state) {
  // The arguments 0 to 3 are the enumerators of `Kind` in order, so the registered range must
  // follow that enum.
  const auto kind = static_cast<Kind>(state.range(0));
  const auto lines = lines_of(kind, 200'000);
  std::int64_t n = 0;
  for (auto _ : state) {
    Estimator e;
    for (const auto& l : lines) benchmark::DoNotOptimize(e.line(l));
    auto est = std::move(e).finish();
    benchmark::DoNotOptimize(est);
    n += static_cast<std::int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
  state.SetLabel(std::string(bench_programs::name(kind)));
}
BENCHMARK(BM_EstimatorLines)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Target: at least 10 M chords/s: full circles of radius 50 mm, 351 chords each.
void BM_EstimatorChords(benchmark::State& state) {
  std::vector<std::string> lines = {"G21 G90 G17", "G0 X0 Y0", "G1 F2000"};
  // Each arc ends where it starts, at X0 Y0, which makes it a full circle about (50, 0).
  for (int i = 0; i < 2000; ++i) lines.push_back(i % 2 ? "G2 X0 Y0 I50 J0" : "G3 X0 Y0 I50 J0");
  std::int64_t chords = 0;
  for (auto _ : state) {
    Estimator e;
    for (const auto& l : lines) benchmark::DoNotOptimize(e.line(l));
    // Items are ledger blocks here, not program lines.
    chords += static_cast<std::int64_t>(e.ledger().blocks());
    auto est = std::move(e).finish();
    benchmark::DoNotOptimize(est);
  }
  state.SetItemsProcessed(chords);
}
BENCHMARK(BM_EstimatorChords)->Unit(benchmark::kMillisecond);

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Memory stays flat: 10 M streamed lines need no more than 1 M do. Reports
// the process's peak resident size after each run and the ledger's largest
// queues.
void BM_EstimatorMemory(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::size_t most_lines = 0, most_marks = 0;
  for (auto _ : state) {
    bench_programs::Generator g(Kind::finishing3d, count);
    Estimator e;
    std::string l;
    std::uint64_t k = 0;
    while (g.next(l)) {
      benchmark::DoNotOptimize(e.line(l));
      // Sampled every 4096 lines to keep the queries cheap, so a short peak between samples can be
      // missed.
      if (++k % 4096 == 0) {
        most_lines = std::max(most_lines, e.ledger().queued_lines());
        most_marks = std::max(most_marks, e.ledger().mark_count());
      }
    }
    auto est = std::move(e).finish();
    benchmark::DoNotOptimize(est);
  }
  state.counters["peak_rss_MB"] = static_cast<double>(peak_rss_kb()) / 1024;
  state.counters["queued_lines"] = static_cast<double>(most_lines);
  state.counters["marks"] = static_cast<double>(most_marks);
  state.SetItemsProcessed(static_cast<std::int64_t>(count) * state.iterations());
}
BENCHMARK(BM_EstimatorMemory)->Arg(1'000'000)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
