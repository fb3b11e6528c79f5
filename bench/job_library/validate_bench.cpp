/*
 * Times the validation of a product against default limits, for four generated programs, each with
 * and without a rotation. Source, analysis and operations are prepared once; each iteration then
 * validates through the same opener.
 */
#include <benchmark/benchmark.h>

#include "generator.hpp"
#include "job-library/stages.hpp"
#include "job-library/test_support.hpp"
#include "json/text.hpp"

namespace {

using namespace job_library;
using bench_programs::Kind;
using test_support::analyse;

// Target: a 400 k line program validated (produced into the estimator) in
// under 0.5 s, here without operations and with a rotation.
void BM_ValidateProduct(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const bool rotated = state.range(1) != 0;
  const std::string source = bench_programs::program(kind, 400'000);
  const schema::Analysis analysis = analyse(source);
  std::vector<schema::Operation> ops;
  // Without this entry `ops` stays empty and the source is validated with no operation applied.
  if (rotated) ops.push_back({"rotate", 1, "", *json::parse(R"({"degrees":7.5,"pivot":{"x":0,"y":0}})")});
  const produce::OpenSource open = test_support::opener(source);
  for (auto _ : state) {
    auto r = produce::validate_product(open, analysis, ops, {}, estimate::Limits{});
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 400'000);
  state.SetLabel(std::string(bench_programs::name(kind)) + (rotated ? " rotated" : ""));
}
// Four kinds times two rotation settings make eight runs, of two iterations each.
BENCHMARK(BM_ValidateProduct)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
