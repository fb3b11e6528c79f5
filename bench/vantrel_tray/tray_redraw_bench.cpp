// How soon the status item shows a new state after the worker reported it
// (the target is 250 ms): the real menu-bar loop on the headless desktop,
// whose pass waits up to 0.2 s for the desktop's events, with a worker whose
// every report carries a new state. The reports come at the worker's own
// 2-second pace, each after a random extra delay so that they fall anywhere
// in the loop's wait; one run takes about half a minute.
//
// Scratch goes below $VANTREL_BENCH_DIR (default: the system's temporary folder).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tray/desktop/serve.hpp"
#include "tray/headless.hpp"
#include "tray/strings.hpp"

namespace tray_redraw_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 12;

struct Times {
  std::mutex mutex;
  std::vector<Clock::time_point> reported;
  std::vector<Clock::time_point> shown;
};

// Every snapshot is a state other than the one before.
struct FlippingHost {
  std::shared_ptr<Times> times;
  std::shared_ptr<std::mt19937> random = std::make_shared<std::mt19937>(12345);
  std::shared_ptr<bool> running = std::make_shared<bool>(false);

  void start() {}
  void stop() {}
  tray::desktop::Snapshot snapshot() const {
    std::uniform_int_distribution<int> extra(0, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(extra(*random)));
    *running = !*running;
    std::lock_guard lock(times->mutex);
    times->reported.push_back(Clock::now());
    return {true, *running ? tray::desktop::ServerState::Running : tray::desktop::ServerState::NotResponding};
  }
  void open_pairing_window() const {}
  bool job_running() const { return false; }
};

// The headless desktop, noting when each view was shown; it asks to quit once
// enough reports were shown.
struct TimedDesktop {
  tray::headless::Headless& desktop;
  std::shared_ptr<Times> times;

  support::Result<bool> set_login_item(bool enable) { return desktop.set_login_item(enable); }
  support::Result<std::vector<std::uint8_t>> icon(tray::desktop::ServerState state) { return desktop.icon(state); }
  bool pump(std::chrono::milliseconds timeout) {
    const bool go_on = desktop.pump(timeout);
    std::lock_guard lock(times->mutex);
    return go_on && times->shown.size() <= static_cast<std::size_t>(kReports);
  }
  void warn(std::string_view text) { desktop.warn(text); }
  void reveal(const fs::path& path) { desktop.reveal(path); }
  bool in_bundle() const { return desktop.in_bundle(); }
  bool login_item_enabled() const { return desktop.login_item_enabled(); }
  support::Result<void> show(const tray::desktop::StatusView& view) {
    auto shown = desktop.show(view);
    std::lock_guard lock(times->mutex);
    times->shown.push_back(Clock::now());
    return shown;
  }
  std::optional<tray::desktop::Item> next_click() { return desktop.next_click(); }
  void remove_status_item() { desktop.remove_status_item(); }
};

void BM_RedrawAfterReport(benchmark::State& state) {
  const char* base = std::getenv("VANTREL_BENCH_DIR");
  const fs::path dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
                       ("vantrel-tray-redraw-bench-" + std::to_string(::getpid()));
  std::vector<double> delays_ms;
  for (auto _ : state) {
    fs::remove_all(dir);
    auto desktop = tray::headless::Headless::open(dir, false);
    if (!desktop) {
      state.SkipWithError(desktop.error().chain().c_str());
      break;
    }
    auto times = std::make_shared<Times>();
    TimedDesktop timed{*desktop, times};
    auto served = tray::desktop::serve(FlippingHost{times}, dir / "server.log", tray::strings::kEn, timed);
    if (!served) {
      state.SkipWithError(served.error().chain().c_str());
      break;
    }
    // The first view is shown before the worker starts; view k + 1 shows report k.
    std::lock_guard lock(times->mutex);
    for (std::size_t k = 0; k < times->reported.size() && k + 1 < times->shown.size(); ++k) {
      delays_ms.push_back(std::chrono::duration<double, std::milli>(times->shown[k + 1] - times->reported[k]).count());
    }
  }
  fs::remove_all(dir);
  if (delays_ms.empty()) return;
  std::sort(delays_ms.begin(), delays_ms.end());
  double sum = 0;
  for (double d : delays_ms) sum += d;
  state.counters["reports"] = static_cast<double>(delays_ms.size());
  state.counters["mean_ms"] = sum / static_cast<double>(delays_ms.size());
  state.counters["median_ms"] = delays_ms[delays_ms.size() / 2];
  state.counters["max_ms"] = delays_ms.back();
}
BENCHMARK(BM_RedrawAfterReport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace tray_redraw_bench
