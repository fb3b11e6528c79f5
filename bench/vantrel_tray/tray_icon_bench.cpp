// The status icon is built on the main thread whenever the shown state
// changes: decoding the embedded glyph, greying, the dot and the centring
// must stay far below a frame (the target is 2 ms).
#include <benchmark/benchmark.h>

#include "tray/icon.hpp"

namespace {

void BM_TrayIcon(benchmark::State& state) {
  const auto which = static_cast<tray::desktop::ServerState>(state.range(0));
  for (auto _ : state) {
    auto icon = tray::icon_pixels(which);
    benchmark::DoNotOptimize(icon);
  }
}
// Stopped greys the glyph as well; Running is the common case.
BENCHMARK(BM_TrayIcon)->Arg(static_cast<int>(tray::desktop::ServerState::Stopped))
    ->Arg(static_cast<int>(tray::desktop::ServerState::Running))->Unit(benchmark::kMicrosecond);

}  // namespace
