// The job-event fan-out's reaction to one event: the decision the event loop
// makes for every job event before it queues work. Target: under 50 us per
// event with a few registered devices, 20 at most.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "server/jobs/fanout.hpp"
#include "server/pairing/service.hpp"
#include "server/push/service.hpp"
#include "server/runtime/runtime.hpp"
#include "server/timefmt.hpp"

namespace {

std::vector<push::ActivityTarget> targets(int n) {
  std::vector<push::ActivityTarget> out;
  for (int i = 0; i < n; ++i)
    out.push_back(push::ActivityTarget{"device-" + std::to_string(i), push::Ticket{"https://r.example", "s"},
                                       push::Ticket{"https://r.example", "u"}});
  return out;
}

void BM_ReactToProgress(benchmark::State& state) {
  jobs::JobEvents events;
  events.machine = "Shop";
  const auto t = targets(static_cast<int>(state.range(0)));
  std::int64_t now = 0;
  double progress = 0;
  for (auto _ : state) {
    jobs::DriverEvent e = jobs::MachineEvent{
        "job.progress", json::Value{{"phase", "running"}, {"progress", progress}, {"received", 10}, {"total", 100},
                                    {"remainingTime", 60000}, {"port", "simulator"}}};
    auto r = events.react(e, now, t);
    benchmark::DoNotOptimize(r);
    now += 250;
    progress = std::min(1.0, progress + 0.001);
  }
}
BENCHMARK(BM_ReactToProgress)->Arg(1)->Arg(20);

void BM_ReactToPause(benchmark::State& state) {
  jobs::JobEvents events;
  events.machine = "Shop";
  const auto t = targets(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    jobs::DriverEvent e =
        jobs::MachineEvent{"job.paused", json::Value{{"port", "simulator"}, {"reason", "M0"}, {"message", "Tool change"}}};
    auto r = events.react(e, 0, t);
    benchmark::DoNotOptimize(r);
    if (r.alert) benchmark::DoNotOptimize(r.alert->app_event());
  }
}
BENCHMARK(BM_ReactToPause)->Arg(20);

// What the event loop does for each event: the Live Activity targets read
// afresh from the pairing state (a copy of every paired device under its
// lock), then the decision. Paired devices as given, each with both tickets.
void BM_ListTargetsAndReact(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("jobs-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto core = state::CoreState::fresh();
  for (int i = 0; i < state.range(0); ++i) {
    state::Device d;
    d.device_id = "device-" + std::to_string(i);
    d.device_name = "Phone " + std::to_string(i);
    d.issued_at = "2026-01-01T00:00:00.000Z";
    d.fingerprint = "f";
    d.extra.emplace("activity", json::Value{{"start", {{"relayUrl", "https://r.example"}, {"ticket", "s"}}},
                                            {"update", {{"relayUrl", "https://r.example"}, {"ticket", "u"}}}});
    d.extra.emplace("push", json::Value{{"relayUrl", "https://r.example"}, {"ticket", "p"},
                                        {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}});
    core.paired_devices.push_back(std::move(d));
  }
  // The pairing service starts on a runtime thread; the loop then runs here.
  auto runtime = rt::Runtime::create({.workers = 1});
  auto pairing = (*runtime)->block_on([](state::CoreState core, std::filesystem::path file)
                                          -> boost::asio::awaitable<std::shared_ptr<pairing::PairingService>> {
    co_return pairing::PairingService::start(std::move(core), state::StateFile(file), &timefmt::now_ms);
  }(std::move(core), dir / "state.json"));
  const push::PushService push(push::RelayClient::make_default(), pairing);
  jobs::JobEvents events;
  events.machine = "Shop";
  std::int64_t now = 0;
  double progress = 0;
  for (auto _ : state) {
    jobs::DriverEvent e = jobs::MachineEvent{
        "job.progress", json::Value{{"phase", "running"}, {"progress", progress}, {"received", 10}, {"total", 100},
                                    {"remainingTime", 60000}, {"port", "simulator"}}};
    auto r = events.react(e, now, push.activity_targets());
    benchmark::DoNotOptimize(r);
    now += 250;
    progress = std::min(1.0, progress + 0.001);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListTargetsAndReact)->Arg(1)->Arg(20);

}  // namespace
