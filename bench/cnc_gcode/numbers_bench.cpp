// Printing numbers by JavaScript's rules, as every produced line does.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "cnc-gcode/js_number.hpp"

namespace js = cnc_gcode::js;

namespace {

// Coordinates and feeds as programs hold them, and arbitrary doubles.
std::vector<double> values(bool arbitrary) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> coord(-500.0, 500.0);
  // The length, 65536, is a power of two, so the benchmarks can wrap their index with `& (size -
  // 1)` instead of a division.
  std::vector<double> out(1 << 16);
  for (double& v : out) {
    // The remainder becomes a double before 20 is subtracted, since unsigned arithmetic would wrap
    // below zero; exponents run from -20 to 19. The other branch keeps three decimals: 12.34567
    // becomes 12346 / 1000 = 12.346.
    v = arbitrary ? coord(rng) * std::pow(10.0, static_cast<double>(rng() % 40) - 20)
                  : std::round(coord(rng) * 1000) / 1000;
  }
  return out;
}

void BM_NumberToString(benchmark::State& state) {
  const auto v = values(state.range(0) != 0);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(js::number_to_string(v[i++ & (v.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
// Argument 0 prints the coordinate-like values, 1 the arbitrary ones.
BENCHMARK(BM_NumberToString)->Arg(0)->Arg(1);

void BM_ToFixed(benchmark::State& state) {
  const auto v = values(false);
  const auto decimals = static_cast<unsigned>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(js::to_fixed(v[i++ & (v.size() - 1)], decimals));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToFixed)->Arg(0)->Arg(3)->Arg(4)->Arg(20);

void BM_ParseNumber(benchmark::State& state) {
  const auto v = values(false);
  std::vector<std::string> texts;
  // The texts are printed before the timed loop, so only parsing is measured.
  for (double x : v) texts.push_back(js::number_to_string(x));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(js::parse_number(texts[i++ & (texts.size() - 1)]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseNumber);

}  // namespace
