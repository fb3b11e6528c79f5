// The machine service's connection threads and actor: program lines through
// the controller thread and the reader thread against a peer that answers "ok"
// at once, and inputs through the actor.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "server/native/controller.hpp"
#include "server/native/service/actor.hpp"
#include "server/runtime/runtime.hpp"

namespace {

namespace ctl = native::controller;
namespace transport = cnc_controller::transport;
using Clock = std::chrono::steady_clock;

double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

clockid_t this_thread_clock() {
  clockid_t id{};
  pthread_getcpuclockid(pthread_self(), &id);
  return id;
}

// The processor time the calling thread spends in a scope, added to `into`.
class ThreadTime {
 public:
  explicit ThreadTime(std::atomic<double>& into) : into_(into), from_(seconds_of(CLOCK_THREAD_CPUTIME_ID)) {}
  ~ThreadTime() { into_.fetch_add(seconds_of(CLOCK_THREAD_CPUTIME_ID) - from_, std::memory_order_relaxed); }
  ThreadTime(const ThreadTime&) = delete;
  ThreadTime& operator=(const ThreadTime&) = delete;

 private:
  std::atomic<double>& into_;
  double from_;
};

// A peer that answers every line with "ok" as soon as it is written, and
// notes how long each next write took after its "ok" was handed over. It runs
// inside the connection's own threads (its reads on the reader thread, its
// writes on the controller thread): it notes their processor clocks, and the
// processor time it spends itself, which is the simulated controller's and not
// the server's.
struct OkPeer {
  std::mutex mutex;
  std::condition_variable cv;
  std::string to_host;
  std::string partial;
  std::optional<Clock::time_point> ok_at;
  std::vector<double> gaps_us;
  std::optional<clockid_t> reader_clock;
  std::optional<clockid_t> writer_clock;
  std::atomic<double> reader_own_cpu{0};
  std::atomic<double> writer_own_cpu{0};
};

class OkReader final : public transport::Reader {
 public:
  explicit OkReader(std::shared_ptr<OkPeer> p) : p_(std::move(p)) {}
  transport::IoResult<std::size_t> read(std::span<char> dest) override {
    std::unique_lock lock(p_->mutex);
    if (!p_->reader_clock) {
      p_->reader_clock = this_thread_clock();
      p_->cv.notify_all();
    }
    // Waiting for bytes is the reader thread's own cost, as a blocking read
    // of a port is; handing them over is the peer's.
    p_->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !p_->to_host.empty(); });
    ThreadTime own(p_->reader_own_cpu);
    if (p_->to_host.empty()) return transport::io_fail(transport::ErrorKind::TimedOut, "quiet");
    const std::size_t n = std::min(dest.size(), p_->to_host.size());
    std::copy_n(p_->to_host.begin(), n, dest.begin());
    p_->to_host.erase(0, n);
    p_->ok_at = Clock::now();
    return n;
  }

 private:
  std::shared_ptr<OkPeer> p_;
};

class OkWriter final : public transport::Writer {
 public:
  explicit OkWriter(std::shared_ptr<OkPeer> p) : p_(std::move(p)) {}
  transport::IoResult<std::size_t> write(std::span<const char> bytes) override {
    ThreadTime own(p_->writer_own_cpu);
    std::lock_guard lock(p_->mutex);
    if (!p_->writer_clock) p_->writer_clock = this_thread_clock();
    if (p_->ok_at && bytes.size() > 1) {
      p_->gaps_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - *p_->ok_at).count());
      p_->ok_at.reset();
    }
    p_->partial.append(bytes.data(), bytes.size());
    for (auto lf = p_->partial.find('\n'); lf != std::string::npos; lf = p_->partial.find('\n')) {
      p_->partial.erase(0, lf + 1);
      p_->to_host += "ok\n";
    }
    p_->cv.notify_all();
    return bytes.size();
  }
  transport::IoResult<void> flush() override { return {}; }

 private:
  std::shared_ptr<OkPeer> p_;
};

class OkTransport final : public transport::Transport {
 public:
  explicit OkTransport(std::shared_ptr<OkPeer> p) : p_(std::move(p)) {}
  transport::IoResult<transport::Halves> split() override {
    return transport::Halves{std::make_unique<OkReader>(p_), std::make_unique<OkWriter>(p_)};
  }

 private:
  std::shared_ptr<OkPeer> p_;
};

std::shared_ptr<cnc_controller::program::FileSource> program(int lines) {
  const auto path = std::filesystem::temp_directory_path() / ("vantrel-bench-" + std::to_string(lines) + ".nc");
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i) out << "G1 X" << (i % 100) << ".125 Y" << (i % 37) << ".5 F1200\n";
  out.close();
  return std::make_shared<cnc_controller::program::FileSource>(path);
}

// What the stand-in for the actor has seen, for the bench thread to wait on
// without spending processor time.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  bool greeted = false;  // the banner is in: a start cannot be undone by it
  bool loaded = false;
  bool finished = false;  // every program line answered
};

// Target: at least 5,000 lines/s, at most 30 us of the connection's processor
// time per line, "ok" to the next write p99 under 1 ms. Outputs go to an
// unbounded queue drained by one consumer, as they reach the actor.
//
// cpu_us_per_line is the controller thread's and the reader thread's time
// while the program streams, less what the simulated controller spent in
// them; the program's load (its lines counted) is load_cpu_us_per_line. The
// consumer's time (the actor's inbox) and the peer's are told apart; the
// bench thread sleeps on a condition, so the whole process's time over the
// same span (process_cpu_us_per_line) is the sum of the three.
void BM_ProgramThroughConnectionThreads(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  auto source = program(lines);
  double total_lines = 0, total_wall = 0, server_cpu = 0, peer_cpu = 0, consumer_cpu = 0, load_cpu = 0,
         process_cpu = 0;
  std::vector<double> gaps;
  for (auto _ : state) {
    auto peer = std::make_shared<OkPeer>();
    auto seen = std::make_shared<Seen>();
    auto [tx, rx] = rt::mpsc::unbounded_channel<ctl::Output>();
    std::shared_ptr<ctl::SharedSnapshot> snapshot;
    std::mutex snapshot_mutex;
    std::thread consumer([&rx = rx, seen, &snapshot, &snapshot_mutex, lines] {
      // An "ok" answers at most one program line, so the snapshot is only
      // looked at once as many have come as the program has lines.
      std::uint64_t oks = 0;
      while (auto o = rx.blocking_recv()) {
        if (std::holds_alternative<ctl::output::Closed>(*o)) break;
        auto* e = std::get_if<ctl::output::Event>(&*o);
        if (!e) continue;
        if (std::holds_alternative<cnc_controller::controller::event::Greeted>(e->event)) {
          std::lock_guard lock(seen->mutex);
          seen->greeted = true;
          seen->cv.notify_all();
        }
        if (std::holds_alternative<cnc_controller::controller::event::ProgramLoaded>(e->event)) {
          std::lock_guard lock(seen->mutex);
          seen->loaded = true;
          seen->cv.notify_all();
        }
        auto* r = std::get_if<cnc_controller::controller::event::Received>(&e->event);
        if (!r || r->line != "ok" || ++oks < static_cast<std::uint64_t>(lines)) continue;
        std::shared_ptr<ctl::SharedSnapshot> s;
        {
          std::lock_guard lock(snapshot_mutex);
          s = snapshot;
        }
        if (s && s->copy().sender.received >= static_cast<std::uint64_t>(lines)) {
          std::lock_guard lock(seen->mutex);
          seen->finished = true;
          seen->cv.notify_all();
        }
      }
    });
    clockid_t consumer_clock{};
    pthread_getcpuclockid(consumer.native_handle(), &consumer_clock);
    auto started = ctl::start(std::make_unique<OkTransport>(peer), cnc_controller::toolchange::policy::Pause{},
                              [tx = std::move(tx)](std::span<ctl::Output> o) mutable { (void)tx.send_all(o); });
    {
      std::lock_guard lock(snapshot_mutex);
      snapshot = started->snapshot;
    }
    auto link = started->connection.link();
    auto request = [&](ctl::Command c) {
      auto r = std::make_unique<ctl::ControllerRequest>();
      r->commands.push_back(std::move(c));
      (void)link->request(std::move(r));
    };
    {
      std::unique_lock lock(peer->mutex);
      peer->to_host += "Grbl 1.1h ['$' for help]\n";
      peer->cv.notify_all();
      // The greeting's questions show the controller thread's clock.
      peer->cv.wait(lock, [&] { return peer->reader_clock && peer->writer_clock; });
    }
    {
      // A banner read after the start would end the run as a restart.
      std::unique_lock lock(seen->mutex);
      seen->cv.wait(lock, [&] { return seen->greeted; });
    }
    const clockid_t reader_clock = *peer->reader_clock, writer_clock = *peer->writer_clock;
    auto peer_cpu_now = [&] { return peer->reader_own_cpu.load() + peer->writer_own_cpu.load(); };
    auto server_cpu_now = [&] { return seconds_of(reader_clock) + seconds_of(writer_clock) - peer_cpu_now(); };

    const double load0 = server_cpu_now();
    request(cnc_controller::controller::command::Load{"bench.nc", {}, source});
    {
      std::unique_lock lock(seen->mutex);
      seen->cv.wait(lock, [&] { return seen->loaded; });
    }
    const double server0 = server_cpu_now(), peer0 = peer_cpu_now(), consumer0 = seconds_of(consumer_clock);
    const double process0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
    load_cpu += server0 - load0;
    const auto t0 = Clock::now();
    request(cnc_controller::controller::command::Start{});
    {
      std::unique_lock lock(seen->mutex);
      seen->cv.wait(lock, [&] { return seen->finished; });
    }
    total_wall += std::chrono::duration<double>(Clock::now() - t0).count();
    process_cpu += seconds_of(CLOCK_PROCESS_CPUTIME_ID) - process0;
    server_cpu += server_cpu_now() - server0;
    peer_cpu += peer_cpu_now() - peer0;
    consumer_cpu += seconds_of(consumer_clock) - consumer0;
    total_lines += lines;
    link->close();
    link.reset();
    started->connection.join();
    consumer.join();
    std::lock_guard lock(peer->mutex);
    gaps.insert(gaps.end(), peer->gaps_us.begin(), peer->gaps_us.end());
  }
  std::sort(gaps.begin(), gaps.end());
  const double p99 = gaps.empty() ? 0 : gaps[static_cast<std::size_t>(0.99 * (gaps.size() - 1))];
  state.counters["lines_per_s"] = total_lines / total_wall;
  state.counters["cpu_us_per_line"] = 1e6 * server_cpu / total_lines;
  state.counters["load_cpu_us_per_line"] = 1e6 * load_cpu / total_lines;
  state.counters["peer_cpu_us_per_line"] = 1e6 * peer_cpu / total_lines;
  state.counters["consumer_cpu_us_per_line"] = 1e6 * consumer_cpu / total_lines;
  state.counters["process_cpu_us_per_line"] = 1e6 * process_cpu / total_lines;
  state.counters["ok_to_write_p99_us"] = p99;
}
BENCHMARK(BM_ProgramThroughConnectionThreads)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A hub that only counts: the actor's own cost per input.
class CountingHub final : public native::service::HubPort {
 public:
  std::atomic<std::uint64_t> count{0};
  void connect(const native::service::Client&) override {}
  void disconnect(const std::string&) override {}
  std::optional<native::service::PortToOpen> open(std::optional<native::service::Client>, const std::string&,
                                                  const json::Value&, native::service::Ack) override {
    return std::nullopt;
  }
  void opened(const std::string&, const native::service::ConnectionOptions&, native::service::OpenResult) override {}
  void close(const native::service::Client&, const std::string&, native::service::Ack) override {}
  void forget(const native::service::Client&, const std::string&, native::service::Ack) override {}
  void command(const native::service::Client&, const std::string&, const std::string&, std::vector<json::Value>,
               native::service::Ack) override {
    ++count;
  }
  void write(const native::service::Client&, const std::string&, const std::string&, bool) override {}
  std::optional<native::service::LoadRefusal> load_program(const std::string&, const std::string&,
                                                           std::optional<native::service::Uploader>, json::Value,
                                                           native::service::Pin,
                                                           std::move_only_function<void(native::service::LoadReply)>,
                                                           std::shared_ptr<job::work::Early>) override {
    return std::nullopt;
  }
  job_library::estimate::Limits machine_limits() const override { return {}; }
  void job_request(const native::service::Client&, const std::string&, std::vector<json::Value>,
                   native::service::Ack) override {}
  void validated(native::service::WorkBox) override {}
  void prepared(native::service::WorkBox) override {}
  void stored(native::service::WorkBox) override {}
  void planned(native::service::WorkBox) override {}
  void located(native::service::WorkBox) override {}
  void estimated(std::uint64_t, native::service::WorkBox) override {}
  void machine_setting_saved(const json::Value&) override {}
  void tool_settings_changed() override {}
  void ports_listed(const std::string&, std::vector<native::service::PortInfo>) override {}
  void controller(std::uint64_t, ctl::Output) override {}
  std::optional<native::service::PortToOpen> take_to_open() override { return std::nullopt; }
  bool hold_job() override { return false; }
  void reset_job(bool) override {}
  void recorded() override {}
  void shut_down() override {}
  bool settled() const override { return true; }
  cnc_controller::toolchange::Config tool_change_config() const override {
    return cnc_controller::toolchange::policy::Pause{};
  }
  std::vector<native::service::Emit> take_emits() override { return {}; }
  native::service::QueuedWork take_work() override { return {}; }
  json::Value health() const override { return json::Value({{"status", "ok"}, {"jobActive", false}}); }
  std::uint64_t served_generation() const override { return 0; }
  std::optional<std::string> loaded_sha256() const override { return std::nullopt; }
  native::service::Served served() const override { return {}; }
  std::optional<std::string> open_port() const override { return std::nullopt; }
  ctl::Link* link() override { return nullptr; }
};

// Target: at least 20,000 inputs per second.
void BM_ActorInputs(benchmark::State& state) {
  auto runtime = rt::Runtime::create({.workers = 2});
  const std::uint64_t per_round = static_cast<std::uint64_t>(state.range(0));
  double inputs = 0, wall = 0;
  for (auto _ : state) {
    auto hub = std::make_unique<CountingHub>();
    auto* counter = hub.get();
    auto [tx, rx] = rt::mpsc::unbounded_channel<native::service::Input>();
    native::service::Machine machine(tx);
    auto [health, h] = rt::watch::channel(json::Value());
    auto [served, s] = rt::watch::channel(native::service::Served{});
    auto [port, p] = rt::watch::channel(std::optional<std::string>());
    auto [stop_tx, stop_rx] = rt::watch::channel(false);
    auto actor = std::make_unique<native::service::Actor>(
        std::move(hub), machine, native::service::Opener{}, native::service::PortLister{}, nullptr,
        native::service::Publishers{std::move(health), std::move(served), std::move(port)});
    auto task = (*runtime)->spawn(native::service::Actor::run(std::move(actor), std::move(rx), std::move(stop_rx)));
    const native::service::Client client{"s", "d", "n"};
    const auto t0 = Clock::now();
    for (std::uint64_t i = 0; i < per_round; ++i)
      machine.send(native::service::input::Command{client, "/dev/ttyUSB0", "gcode", {}, nullptr});
    while (counter->count.load() < per_round) std::this_thread::sleep_for(std::chrono::microseconds(100));
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    inputs += static_cast<double>(per_round);
    stop_tx.send_replace(true);
    (void)task.blocking_join();
  }
  state.counters["inputs_per_s"] = inputs / wall;
}
BENCHMARK(BM_ActorInputs)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
