#include <benchmark/benchmark.h>

#include <vector>

#include "generator.hpp"
#include "job-library/text.hpp"

namespace {

using bench_programs::Kind;
using bench_programs::lines_of;

// Target: at least 3 M lines/s.
void BM_ParsedLines(benchmark::State& state) {
  const auto lines = lines_of(static_cast<Kind>(state.range(0)), 100'000);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto p = job_library::text::Parsed::parse(l);
      benchmark::DoNotOptimize(p);
    }
    n += static_cast<std::int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
  state.SetLabel(std::string(bench_programs::name(static_cast<Kind>(state.range(0)))));
}
BENCHMARK(BM_ParsedLines)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The word reading of plain lines alone, as the product writer does it.
void BM_PlainWords(benchmark::State& state) {
  const auto lines = lines_of(static_cast<Kind>(state.range(0)), 100'000);
  std::vector<job_library::text::Word> words;
  std::vector<std::int64_t> g, m;
  std::int64_t n = 0;
  for (auto _ : state) {
    for (const auto& l : lines) benchmark::DoNotOptimize(job_library::text::plain_words(l, nullptr, words, g, m));
    n += static_cast<std::int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PlainWords)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
