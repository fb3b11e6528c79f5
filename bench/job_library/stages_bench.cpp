/*
 * Times two line stages, rotation and surface correction, over generated programs of 200,000
 * lines. Both benchmarks prepare the program outside the timing, build a new stage for each
 * iteration so that no state carries over, and push the lines one by one, numbered from 1. The
 * output vector is emptied before each push and its memory reused. Rotation is rated by lines put
 * in, correction by lines that come out.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "generator.hpp"
#include "job-library/rotate.hpp"
#include "job-library/surface.hpp"

namespace {

using bench_programs::Kind;
using bench_programs::lines_of;
using job_library::line::Line;

// Target: at least 1 M lines/s through the rotate stage.
void BM_Rotate(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto lines = lines_of(kind, 200'000);
  // 12.5 degrees in radians, about 0.218; the stage takes the cosine and sine rather than the
  // angle.
  const double r = 12.5 * std::numbers::pi / 180;
  std::int64_t n = 0;
  std::vector<Line> out;
  for (auto _ : state) {
    job_library::rotate::Rotate stage(std::cos(r), std::sin(r), {10, -5});
    std::uint64_t k = 0;
    for (const auto& l : lines) {
      out.clear();
      stage.push(Line{l, 0, 1, ++k}, out);
      benchmark::DoNotOptimize(out.data());
    }
    n += static_cast<std::int64_t>(lines.size());
  }
  state.SetItemsProcessed(n);
  state.SetLabel(std::string(bench_programs::name(kind)));
}
BENCHMARK(BM_Rotate)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// A square of probe points from -200 to 200 with both ends included: a step of 5 gives 81 per
// axis, 6561 in all. The two waves keep the heights within 0.3 of zero.
job_library::surface_map::Surface probe_grid(double step) {
  job_library::surface_map::SurfaceMap m;
  for (double y = -200; y <= 200; y += step)
    for (double x = -200; x <= 200; x += step)
      m.points.push_back({x, y, 0.2 * std::sin(x / 30) + 0.1 * std::cos(y / 20)});
  return *job_library::surface_map::Surface::make(m);
}

// Target: at least 2 M corrected points/s (every output line is one point).
void BM_SurfaceCorrection(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto lines = lines_of(kind, 200'000);
  // Built once, so making the surface from its points is not part of the timing.
  const auto surface = probe_grid(5);
  std::int64_t points = 0;
  std::vector<Line> out;
  for (auto _ : state) {
    job_library::surface::SurfaceCorrection stage(surface);
    std::uint64_t k = 0;
    for (const auto& l : lines) {
      out.clear();
      stage.push(Line{l, 0, 1, ++k}, out);
      // Counts what the stage put out, which need not equal the number of lines pushed.
      points += static_cast<std::int64_t>(out.size());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(points);
  state.SetLabel(std::string(bench_programs::name(kind)));
}
BENCHMARK(BM_SurfaceCorrection)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
