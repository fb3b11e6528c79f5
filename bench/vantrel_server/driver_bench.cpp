// The driver channel on one worker thread: machine events that the driver
// writes on its standard output, read, decoded, published and turned into
// the apps' "job:event" (target: at least 50,000 events a second), and the
// round trip of one call to the driver (target: median under 0.2 ms).
//
// The driver is a thread of this program behind two pipes: it says hello,
// sends its snapshot after the welcome and then either writes events or
// answers every request at once.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/driver/channel/channel.hpp"
#include "server/driver/channel/session.hpp"
#include "server/jobs/fanout.hpp"
#include "server/runtime/runtime.hpp"

namespace driver_bench_detail {

using Clock = std::chrono::steady_clock;

std::string line_of(std::string_view json) { return std::string(1, '\x1e') + std::string(json) + "\n"; }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads the driver's input up to and including the next newline.
std::string read_line(int fd, std::string& held) {
  for (;;) {
    const auto nl = held.find('\n');
    if (nl != std::string::npos) {
      std::string line = held.substr(0, nl);
      held.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    held.append(buf, static_cast<std::size_t>(n));
  }
}

// A session over two pipes, on a runtime of one worker.
struct Session {
  std::unique_ptr<rt::Runtime> runtime;
  driver::channel::DriverChannel channel;
  int driver_in = -1;   // the driver thread reads the server's lines here
  int driver_out = -1;  // and writes its own here
  std::optional<rt::oneshot::Sender<bool>> stop;
  std::string held;

  Session() {
    runtime = std::move(*rt::Runtime::create(rt::RuntimeOptions{1}));
    int to_server[2], to_driver[2];
    if (::pipe(to_server) != 0 || ::pipe(to_driver) != 0) std::abort();
    driver_out = to_server[1];
    driver_in = to_driver[0];
    auto [queue_tx, queue_rx] = rt::mpsc::channel<std::string>(driver::channel::kWriterQueue);
    auto [stop_tx, stop_rx] = rt::oneshot::channel<bool>();
    stop.emplace(std::move(stop_tx));
    const auto session = channel.next_session();
    runtime->spawn(driver::channel::session::write(process::Fd(to_driver[1]), std::move(queue_rx), std::move(stop_rx)))
        .detach();
    runtime->spawn(driver::channel::session::read(process::Fd(to_server[0]), channel, std::move(queue_tx), session))
        .detach();
  }
  // Hello, welcome, snapshot: the session is connected after this.
  void connect() {
    auto link = channel.link();
    write_all(driver_out, line_of(R"({"type":"hello","protocol":1,"driver":"bench 1.0"})"));
    (void)read_line(driver_in, held);  // welcome
    write_all(driver_out,
              line_of(R"({"type":"event","event":"snapshot","data":{"jobActive":false,"machineIdle":true,"ports":[]}})"));
    while (link.borrow().kind != driver::channel::ChannelState::Kind::connected)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~Session() {
    ::close(driver_out);
    (void)stop->send(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::close(driver_in);
    runtime.reset();
  }
};

// Events per second from the driver's output to the apps' event: each run
// writes `batch` lines and waits until the reader of the broadcast has
// turned the last into its app event.
void BM_DriverEventsToApps(benchmark::State& state) {
  Session s;
  auto events = s.channel.subscribe();
  s.connect();
  const int batch = static_cast<int>(state.range(0));
  std::atomic<long> seen{0};
  std::atomic<long> lost{0};
  auto reader = [](rt::broadcast::Receiver<jobs::DriverEvent> rx, std::atomic<long>* seen,
                   std::atomic<long>* lost) -> boost::asio::awaitable<void> {
    jobs::JobEvents fan;
    fan.machine = "Shop";
    const std::vector<push::ActivityTarget> none;
    std::int64_t now = 0;
    for (;;) {
      auto e = co_await rx.recv();
      if (!e) {
        if (e.error().closed()) co_return;
        lost->fetch_add(static_cast<long>(e.error().skipped));
        continue;
      }
      if (!std::holds_alternative<jobs::MachineEvent>(*e)) continue;
      auto r = fan.react(*e, now += 1000, none);
      if (r.alert) benchmark::DoNotOptimize(r.alert->app_event());
      seen->fetch_add(1, std::memory_order_release);
    }
  };
  s.runtime->spawn(reader(std::move(events), &seen, &lost)).detach();
  std::string lines;
  for (int i = 0; i < batch; ++i)
    lines += line_of(R"({"type":"event","event":"job.paused","data":{"port":"/dev/ttyUSB0","reason":"M0","message":"Tool change )" +
                     std::to_string(i) + R"("}})");
  long target = 0;
  for (auto _ : state) {
    target += batch;
    write_all(s.driver_out, lines);
    while (seen.load(std::memory_order_acquire) + lost.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["lost"] = static_cast<double>(lost.load());
}
BENCHMARK(BM_DriverEventsToApps)->Arg(512)->UseRealTime();

// One call to the driver and its answer; the median and the 99th percentile
// of many in a row.
void BM_ChannelCallRoundTrip(benchmark::State& state) {
  Session s;
  s.connect();
  std::atomic<bool> done{false};
  std::thread driver([&] {
    std::string held;
    while (!done) {
      auto line = read_line(s.driver_in, held);
      if (line.empty()) return;
      const auto at = line.find("\"id\":");
      if (at == std::string::npos) continue;
      const auto id = std::stoull(line.substr(at + 5));
      write_all(s.driver_out, line_of(R"({"type":"response","id":)" + std::to_string(id) + R"(,"result":{"ok":true}})"));
    }
  });
  std::vector<double> micros;
  micros.reserve(1 << 16);
  auto one = [](driver::channel::DriverChannel channel) -> boost::asio::awaitable<bool> {
    std::string command = "broadcast";
    json::Value args = json::Value::object();
    args["event"] = "job:event";
    auto answer = co_await channel.call(std::move(command), std::move(args), std::chrono::seconds(5));
    co_return answer.has_value();
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = s.runtime->block_on(one(s.channel));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  done = true;
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  ::close(s.driver_out);
  s.driver_out = ::open("/dev/null", O_WRONLY);
  (void)s.stop->send(true);
  driver.join();
}
BENCHMARK(BM_ChannelCallRoundTrip)->UseRealTime();

}  // namespace driver_bench_detail
