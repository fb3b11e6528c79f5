// Program streaming through the controller against an in-memory peer that
// answers every line with "ok" at once: the cost of one program line through
// the sender, the expansion, flow control and the reply path. The programs
// are generated as they are read, so memory use can be compared across
// program sizes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

#include "cnc-controller/controller.hpp"
#include "cnc-controller/program.hpp"

// Live and peak heap bytes of this program, to show what a run keeps.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace cnc_controller;

// A program of `lines` generated lines, produced while it is read.
class GeneratedSource final : public program::ProgramSource {
 public:
  explicit GeneratedSource(std::uint64_t lines) : lines_(lines) {}

  support::Result<std::unique_ptr<program::ByteStream>> open() const override {
    return std::make_unique<Stream>(lines_);
  }
  std::uint64_t size() const override { return 0; }

 private:
  class Stream final : public program::ByteStream {
   public:
    explicit Stream(std::uint64_t lines) : lines_(lines) {}
    std::expected<std::size_t, program::ReadFailure> read(char* into, std::size_t capacity) override {
      std::size_t n = 0;
      while (n < capacity) {
        if (pos_ == line_.size()) {
          if (next_ == lines_) break;
          line_ = fmt::format("G1 X{}.{:03} Y{}.5 F1500 (pass {})\n", next_ % 400, next_ % 1000,
                              (next_ * 7) % 300, next_);
          pos_ = 0;
          ++next_;
        }
        std::size_t take = std::min(capacity - n, line_.size() - pos_);
        std::memcpy(into + n, line_.data() + pos_, take);
        n += take;
        pos_ += take;
      }
      return n;
    }

   private:
    std::uint64_t lines_;
    std::uint64_t next_ = 0;
    std::string line_;
    std::size_t pos_ = 0;
  };
  std::uint64_t lines_;
};

// Streams one whole program; returns the number of program lines written.
std::uint64_t stream(std::uint64_t lines) {
  controller::Controller c;
  c.open = true;
  std::int64_t now = 0;
  c.command(controller::command::Load{"bench.nc", {}, std::make_shared<GeneratedSource>(lines)}, now);
  c.command(controller::command::Start{}, now);
  std::uint64_t written = 0;
  for (;;) {
    auto chunks = c.take_output();
    c.take_events();
    std::size_t answers = 0;
    for (const std::string& chunk : chunks) {
      if (!chunk.empty() && chunk.back() == '\n') ++answers;
    }
    if (answers == 0) break;
    written += answers;
    for (std::size_t i = 0; i < answers; ++i) c.receive_line("ok", now);
    if (written % 64 < answers) c.tick(++now);
  }
  return written;
}

void BM_StreamProgram(benchmark::State& state) {
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t total = 0;
  for (auto _ : state) total += stream(lines);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamProgram)->Arg(20000)->Unit(benchmark::kMillisecond);

// Peak heap while loading and streaming programs of growing size: it stays
// the same, because no part of the program is kept beyond the read buffer.
void BM_PeakMemoryBySize(benchmark::State& state) {
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  std::size_t peak_above = 0;
  for (auto _ : state) {
    std::size_t base = g_live.load();
    g_peak.store(base);
    stream(lines);
    peak_above = g_peak.load() - base;
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak_above);
}
BENCHMARK(BM_PeakMemoryBySize)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
