// Costs of the runtime's building blocks: a queue hand-off, a wake-up of a
// waiting task from a plain thread, and spawning plus joining a task.
#include <benchmark/benchmark.h>

#include <thread>

#include "server/runtime/mpsc.hpp"
#include "server/runtime/runtime.hpp"

namespace asio = boost::asio;

namespace {

void BM_UnboundedSendTryRecv(benchmark::State& state) {
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  int i = 0;
  for (auto _ : state) {
    tx.send(i++);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_UnboundedSendTryRecv);

// A plain thread sends N values; a task receives them with co_await.
void BM_PlainThreadToTask(benchmark::State& state) {
  auto runtime = rt::Runtime::create({.workers = 2});
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
    std::thread producer([s = std::move(tx), n]() mutable {
      for (int i = 0; i < n; ++i) s.send(i);
    });
    auto sum = (*runtime)->block_on([](rt::mpsc::Receiver<int>& q) -> asio::awaitable<long> {
      long total = 0;
      while (auto v = co_await q.recv()) total += *v;
      co_return total;
    }(rx));
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainThreadToTask)->Arg(10000)->UseRealTime();

asio::awaitable<int> one() { co_return 1; }

void BM_SpawnAndJoin(benchmark::State& state) {
  auto runtime = rt::Runtime::create({.workers = 2});
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto total = (*runtime)->block_on([](int count) -> asio::awaitable<int> {
      int t = 0;
      for (int i = 0; i < count; ++i) {
        auto h = rt::spawn(one());
        auto r = co_await h.join();
        t += r.value_or(0);
      }
      co_return t;
    }(n));
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SpawnAndJoin)->Arg(1000)->UseRealTime();

}  // namespace
