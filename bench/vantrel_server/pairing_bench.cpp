// Token checks: the cost of verifying one device token (target: at least
// 200,000 per second on one core), and the latency of `authenticate` while
// another thread saves the state file in a loop (target: p99 below 1 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/pairing/auth.hpp"
#include "server/pairing/service.hpp"
#include "server/runtime/runtime.hpp"
#include "server/timefmt.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kSecret = "3f50159070be61ef9cbbfc5e5c570946adb9e4ab778ed4915edb6658e4569bcc";

// The token is signed once before the loop, so only verify is timed, at a clock value 100 seconds
// after the one signed.
void BM_VerifyToken(benchmark::State& state) {
  const auto token = auth::sign(kSecret, "0c7f4a4e-3c1b-4d7e-9a51-2f8b6c0d9e11", "Workshop iPad", 1700000000);
  for (auto _ : state) benchmark::DoNotOptimize(auth::verify(kSecret, token, 1700000100));
  state.SetItemsProcessed(state.iterations());
  // kIsRate divides by the elapsed time, so 1.0 means the target is just met: 300,000 checks in
  // one second give 1.5.
  state.counters["ratio_to_target"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 200000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyToken);

void BM_AuthenticateWhileSaving(benchmark::State& state) {
  const auto dir = fs::temp_directory_path() / ("pairing-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto runtime = rt::Runtime::create({.workers = 1});
  auto core = state::CoreState::fresh();
  for (int i = 0; i < 8; ++i) {
    state::Device d;
    d.device_id = "device-" + std::to_string(i);
    d.device_name = "Device";
    d.issued_at = timefmt::iso(0);
    d.fingerprint = "fp";
    core.paired_devices.push_back(d);
  }
  // Signed with this core's own secret, which the service then receives in its copy of core. The
  // token names device-7 while the saver renames device-0, so the device being looked up is never
  // the one changed.
  const auto token = auth::sign(core.secret, "device-7", "Device", timefmt::now_ms() / 1000);
  // The lambda captures nothing: core and dir are parameters, so they live in the coroutine's
  // frame rather than in the temporary closure.
  auto service = (*runtime)->block_on([](state::CoreState core, fs::path dir)
                                          -> boost::asio::awaitable<std::shared_ptr<pairing::PairingService>> {
    co_return pairing::PairingService::start(std::move(core), state::StateFile(dir / "vantrel-core.json"),
                                             &timefmt::now_ms);
  }(core, dir));
  std::atomic<bool> stop{false};
  std::atomic<long> saves{0};
  std::thread saver([&] {
    for (long i = 0; !stop; ++i) {
      // The counter gives device-0 a different name on each pass, so no pass repeats the name
      // before it.
      service->mutate([&](pairing::PairingState& s, std::int64_t) { (void)s.rename("device-0", "n" + std::to_string(i)); });
      saves.fetch_add(1);
    }
  });
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto d = service->authenticate(token);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The saver uses service by reference, so it must be joined before the service is reset and the
  // directory removed.
  stop = true;
  saver.join();
  std::sort(micros.begin(), micros.end());
  // With 1000 samples this picks index 990; the index stays below the size for any non-empty run.
  const double p99 = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
  state.counters["p99_us"] = p99;
  state.counters["p99_ratio_to_1ms"] = p99 / 1000.0;
  state.counters["saves"] = static_cast<double>(saves.load());
  service.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_AuthenticateWhileSaving)->MinTime(2.0)->UseRealTime();

}  // namespace
