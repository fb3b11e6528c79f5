#include <sched.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "server/runtime/broadcast.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/oneshot.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/testing.hpp"
#include "server/runtime/watch.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::testing::hang_limit;
using rt::testing::make_runtime;

namespace {

asio::awaitable<int> add(int a, int b) { co_return a + b; }

asio::awaitable<int> throws_after_suspending() {
  co_await rt::testing::sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(Runtime, DefaultSizingIsOneWorkerPerCore) {
  auto r = make_runtime();
  EXPECT_EQ(r->worker_count(), rt::usable_cores());
  EXPECT_LE(rt::usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_GE(rt::usable_cores(), 1u);
  EXPECT_EQ(r->blocking_thread_count(), 0u) << "blocking threads start only on demand";
}

// A process held to one core starts one worker, not one per core of the machine.
TEST(Runtime, DefaultSizingFollowsTheCoresAllowed) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &before)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned held = rt::usable_cores();
  auto r = make_runtime();
  const unsigned workers = r->worker_count();
  r.reset();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(workers, 1u);
  EXPECT_EQ(rt::usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
}

TEST(Runtime, BlockOnGivesTheValueOrRethrows) {
  auto r = make_runtime();
  EXPECT_EQ(r->block_on(add(2, 3)), 5);
  EXPECT_THROW(r->block_on(throws_after_suspending()), std::runtime_error);
}

TEST(Runtime, BlockOnFromItsOwnWorkerIsRefusedInsteadOfDeadlocking) {
  auto r = make_runtime({.workers = 1});
  auto refused = r->block_on([](rt::Runtime* self) -> asio::awaitable<bool> {
    try {
      self->block_on(add(1, 2));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(r.get()));
  EXPECT_TRUE(refused);
}

TEST(Task, TasksRunOnWorkersAndJoinGivesTheirValue) {
  auto r = make_runtime();
  auto main_thread = std::this_thread::get_id();
  auto got = r->block_on([](std::thread::id main) -> asio::awaitable<std::vector<int>> {
    std::vector<rt::JoinHandle<int>> handles;
    for (int i = 0; i < 10; ++i) {
      handles.push_back(rt::spawn([](int n, std::thread::id m) -> asio::awaitable<int> {
        if (std::this_thread::get_id() == m) throw std::logic_error("task ran on the main thread");
        co_await rt::testing::sleep_for(1ms);
        co_return n * n;
      }(i, main)));
    }
    std::vector<int> values;
    for (auto& h : handles) {
      auto v = co_await h.join();
      if (!v) throw std::runtime_error(v.error().chain());
      values.push_back(*v);
    }
    // The result is taken once.
    auto again = co_await handles[0].join();
    if (again) throw std::logic_error("second join gave a value");
    co_return values;
  }(main_thread));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49, 64, 81}));
}

// A task spawned on the executor of a running task (a listener starting one
// task per connection) gets a strand of its own on the next worker in turn,
// not one inside the spawner's: woken from outside the workers while the
// spawner's step is still running, the children given to the other worker run
// beside it rather than waiting in the spawner's queue, and the others once
// the step ends. Each child waits for a value that a plain thread sends while
// the spawner holds its step without suspending.
TEST(Task, ATaskSpawnedOnATasksExecutorRunsBesideIt) {
  auto r = make_runtime({.workers = 2});
  for (int children : {2, 8}) {
    auto [beside, all] = r->block_on([](int count) -> asio::awaitable<std::pair<bool, bool>> {
      auto ex = co_await asio::this_coro::executor;
      auto waiting = std::make_shared<std::atomic<int>>(0);
      auto ran = std::make_shared<std::atomic<int>>(0);
      std::vector<rt::oneshot::Sender<int>> go;
      std::vector<rt::JoinHandle<void>> handles;
      for (int i = 0; i < count; ++i) {
        auto [tx, rx] = rt::oneshot::channel<int>();
        go.push_back(std::move(tx));
        auto child = [](rt::oneshot::Receiver<int> signal, std::shared_ptr<std::atomic<int>> w,
                        std::shared_ptr<std::atomic<int>> done) -> asio::awaitable<void> {
          ++*w;
          auto got = co_await signal.recv();
          if (got) ++*done;
        };
        handles.push_back(rt::spawn_on(ex, child(std::move(rx), waiting, ran)));
      }
      const auto until = std::chrono::steady_clock::now() + hang_limit;
      while (waiting->load() < count && std::chrono::steady_clock::now() < until)
        co_await rt::testing::sleep_for(1ms);
      std::thread sender([&go] {
        for (auto& g : go) (void)g.send(1);
      });
      // Half of the children went to the other worker, which is free.
      const bool ok = rt::testing::eventually([&] { return ran->load() >= count / 2; }, std::chrono::seconds(20));
      sender.join();
      for (auto& h : handles) (void)co_await h.join();
      co_return std::pair(ok, ran->load() == count);
    }(children));
    EXPECT_TRUE(beside) << children << " children";
    EXPECT_TRUE(all) << children << " children";
  }
}

// Tasks spawned by one task share the workers: each takes a step of
// processor work without suspending, and the steps run on every worker, not
// on the spawner's alone.
TEST(Task, TasksSpawnedByATaskRunOnEveryWorker) {
  for (unsigned workers : {2u, 3u}) {
    auto r = make_runtime({.workers = workers});
    auto threads = r->block_on([](unsigned n) -> asio::awaitable<std::set<std::thread::id>> {
      auto seen = std::make_shared<std::set<std::thread::id>>();
      auto mutex = std::make_shared<std::mutex>();
      std::vector<rt::JoinHandle<void>> handles;
      for (unsigned i = 0; i < 4 * n; ++i) {
        auto step = [](std::shared_ptr<std::set<std::thread::id>> into,
                       std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
          const auto until = std::chrono::steady_clock::now() + 5ms;
          volatile unsigned spin = 0;
          while (std::chrono::steady_clock::now() < until) spin = spin + 1;
          std::lock_guard lock(*m);
          into->insert(std::this_thread::get_id());
          co_return;
        };
        handles.push_back(rt::spawn(step(seen, mutex)));
      }
      for (auto& h : handles) {
        auto done = co_await h.join();
        if (!done) throw std::runtime_error(done.error().chain());
      }
      std::lock_guard lock(*mutex);
      co_return *seen;
    }(workers));
    EXPECT_EQ(threads.size(), workers) << workers << " workers";
  }
}

// Tasks on two workers, each with a context of its own, hand values to each
// other through every channel, and wait on a timer made on the other
// worker's context: each wake-up is queued on the waiter's own worker.
TEST(Task, TasksOnDifferentWorkersTalkThroughEveryChannelAndTimer) {
  constexpr int rounds = 200;
  struct Seen {
    std::thread::id a, b;
    int pings = 0, pongs = 0;
    bool timer = false;
  };
  using Where = std::pair<std::thread::id, asio::any_io_executor>;
  auto b_side = [](rt::mpsc::Receiver<int> pings, rt::broadcast::Sender<int> pongs, rt::watch::Receiver<bool> stop,
                   rt::oneshot::Sender<Where> where) -> asio::awaitable<int> {
    auto* runtime = rt::Runtime::current();
    if (!runtime) throw std::logic_error("no runtime");
    (void)where.send(Where(std::this_thread::get_id(), runtime->executor()));
    int in_order = 0;
    while (auto v = co_await pings.recv()) {
      if (*v == in_order) ++in_order;
      (void)pongs.send(*v);
    }
    auto stopped = co_await stop.wait_for([](bool b) { return b; });
    co_return stopped ? in_order : -1;
  };
  auto a_side = [](rt::mpsc::Sender<int> pings, rt::broadcast::Receiver<int> pongs, rt::watch::Sender<bool> stop,
                   rt::oneshot::Receiver<Where> where) -> asio::awaitable<Seen> {
    Seen s;
    s.a = std::this_thread::get_id();
    auto w = co_await where.recv();
    if (!w) throw std::logic_error("no word from the other task");
    s.b = w->first;
    for (int i = 0; i < rounds; ++i) {
      auto sent = co_await pings.send(i);
      if (!sent) break;
      auto back = co_await pongs.recv();
      if (back && *back == i) ++s.pongs;
    }
    // A timer of the other worker's context completes on this task's worker.
    asio::steady_timer timer(w->second, 1ms);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    s.timer = !ec && std::this_thread::get_id() == s.a;
    { auto closed = std::move(pings); }
    (void)stop.send(true);
    co_return s;
  };
  auto r = make_runtime({.workers = 2});
  auto seen = r->block_on([](auto a_body, auto b_body) -> asio::awaitable<Seen> {
    auto [ping_tx, ping_rx] = rt::mpsc::channel<int>(1);
    auto [pong_tx, pong_rx] = rt::broadcast::channel<int>(rounds);
    auto [stop_tx, stop_rx] = rt::watch::channel(false);
    auto [where_tx, where_rx] = rt::oneshot::channel<Where>();
    // Spawned one after the other: on the two workers in turn.
    auto b = rt::spawn(b_body(std::move(ping_rx), std::move(pong_tx), std::move(stop_rx), std::move(where_tx)));
    auto a = rt::spawn(a_body(std::move(ping_tx), std::move(pong_rx), std::move(stop_tx), std::move(where_rx)));
    auto sa = co_await a.join();
    auto sb = co_await b.join();
    if (!sa || !sb) throw std::runtime_error("a task failed");
    Seen s = *sa;
    s.pings = *sb;
    co_return s;
  }(a_side, b_side));
  EXPECT_NE(seen.a, seen.b) << "both tasks ran on one worker";
  EXPECT_EQ(seen.pings, rounds);
  EXPECT_EQ(seen.pongs, rounds);
  EXPECT_TRUE(seen.timer);
}

TEST(Task, ThrowingTaskIsReportedAsFailedByItsJoin) {
  auto r = make_runtime();
  auto result = r->block_on([]() -> asio::awaitable<rt::TaskResult<int>> {
    auto h = rt::spawn(throws_after_suspending());
    co_return co_await h.join();
  }());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "task failed: boom");
}

TEST(Task, FailureOfADetachedTaskIsLogged) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logged = [&] {
    std::string all;
    for (auto& line : sink->last_formatted()) all += line;
    return all;
  };
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  {
    auto r = make_runtime();
    auto [done_tx, done_rx] = rt::oneshot::channel<int>();
    r->block_on([](rt::oneshot::Sender<int> done) -> asio::awaitable<void> {
      // Dropped at once; the task goes on and fails unobserved.
      rt::spawn([](rt::oneshot::Sender<int> d) -> asio::awaitable<void> {
        co_await rt::testing::sleep_for(5ms);
        d.send(1);
        throw std::runtime_error("unobserved failure");
      }(std::move(done)));
      co_return;
    }(std::move(done_tx)));
    ASSERT_TRUE(done_rx.blocking_recv().has_value());
    // The failure is logged right after the task ends; give it a bounded wait.
    (void)rt::testing::eventually([&] { return logged().find("unobserved") != std::string::npos; });
  }
  spdlog::set_default_logger(previous);
  EXPECT_NE(logged().find("task failed: unobserved failure"), std::string::npos) << logged();
}

// The orderly stop's pattern: each handle awaited in start order with a time
// limit; a task that ignores the shutdown signal times out, is not cancelled,
// and the others are collected at once.
TEST(Task, JoinForTimesOutOnARunningTaskWithoutCancellingIt) {
  auto r = make_runtime();
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel(false);
  auto [release_tx, release_rx] = rt::oneshot::channel<int>();

  auto honours = [](rt::watch::Receiver<bool> shutdown) -> asio::awaitable<int> {
    auto v = co_await shutdown.wait_for([](bool b) { return b; });
    co_return v.has_value() ? 1 : -1;
  };
  auto ignores = [](rt::oneshot::Receiver<int> release) -> asio::awaitable<int> {
    auto v = co_await release.recv();
    co_return v.has_value() ? *v : -1;
  };

  std::vector<rt::JoinHandle<int>> tasks;
  tasks.push_back(r->spawn(honours(shutdown_rx)));
  tasks.push_back(r->spawn(ignores(std::move(release_rx))));
  tasks.push_back(r->spawn(honours(shutdown_rx)));
  shutdown_tx.send(true);

  auto outcomes = r->block_on([](std::vector<rt::JoinHandle<int>>& ts)
                                  -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    for (std::size_t i = 0; i < ts.size(); ++i) {
      auto& t = ts[i];
      // The one that ignores the signal is given a short limit, the others
      // one that no loaded machine overruns.
      auto joined = co_await t.join_for(i == 1 ? std::chrono::milliseconds(200) : hang_limit);
      if (joined && !joined->has_value()) throw std::runtime_error(joined->error().chain());
      out.push_back(joined ? std::optional<int>(**joined) : std::nullopt);
    }
    co_return out;
  }(tasks));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], 1);
  EXPECT_EQ(outcomes[1], std::nullopt);
  EXPECT_EQ(outcomes[2], 1);

  // The task that timed out is still alive and ends normally once released.
  EXPECT_FALSE(tasks[1].is_finished());
  release_tx.send(42);
  auto late = r->block_on([](rt::JoinHandle<int>& t) -> asio::awaitable<std::optional<rt::TaskResult<int>>> {
    co_return co_await t.join_for(hang_limit);
  }(tasks[1]));
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ(**late, 42);
}

TEST(Task, FinishedTaskIsCollectedEvenWithAZeroLimit) {
  auto r = make_runtime();
  auto h = r->spawn(add(1, 1));
  ASSERT_TRUE(h.blocking_join().has_value());
  auto h2 = r->spawn(add(20, 22));
  while (!h2.is_finished()) std::this_thread::sleep_for(1ms);
  auto got = r->block_on([](rt::JoinHandle<int>& t) -> asio::awaitable<std::optional<rt::TaskResult<int>>> {
    co_return co_await t.join_for(0ms);
  }(h2));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
}

TEST(Task, DroppingTheHandleDetachesTheTask) {
  auto r = make_runtime();
  auto [tx, rx] = rt::mpsc::unbounded_channel<int>();
  auto [go_tx, go_rx] = rt::oneshot::channel<int>();
  {
    auto h = r->spawn([](rt::oneshot::Receiver<int> go,
                         rt::mpsc::UnboundedSender<int> out) -> asio::awaitable<void> {
      auto v = co_await go.recv();
      out.send(v.value_or(-1) + 1);
    }(std::move(go_rx), tx));
  }
  go_tx.send(6);
  EXPECT_EQ(rx.recv_timeout(hang_limit), 7);
}

// Counts its destruction once, in whichever object owns it last.
struct DestroyFlag {
  explicit DestroyFlag(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  DestroyFlag(DestroyFlag&& other) noexcept : count(std::move(other.count)) {}
  std::shared_ptr<std::atomic<int>> count;
  ~DestroyFlag() {
    if (count) ++*count;
  }
};

// Dropping the runtime ends every task still pending, whatever it waits for,
// and the tasks' frames (with what they own) are destroyed.
TEST(Runtime, DroppingTheRuntimeEndsPendingTasks) {
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto [queue_tx, queue_rx] = rt::mpsc::unbounded_channel<int>();
  auto [bounded_tx, bounded_rx] = rt::mpsc::channel<int>(1);
  bounded_tx.try_send(0);
  auto [watch_tx, watch_rx] = rt::watch::channel(0);
  rt::JoinHandle<void> on_join;
  {
    auto r = make_runtime({.workers = 2});
    std::latch started(5);
    r->spawn([]([[maybe_unused]] DestroyFlag f, rt::mpsc::Receiver<int> rx, std::latch& l) -> asio::awaitable<void> {
      l.count_down();
      co_await rx.recv();
    }(DestroyFlag(destroyed), std::move(queue_rx), started));
    r->spawn([]([[maybe_unused]] DestroyFlag f, rt::mpsc::Sender<int> tx, std::latch& l) -> asio::awaitable<void> {
      l.count_down();
      co_await tx.send(1);  // the queue is full
    }(DestroyFlag(destroyed), bounded_tx, started));
    r->spawn([]([[maybe_unused]] DestroyFlag f, rt::watch::Receiver<int> rx, std::latch& l) -> asio::awaitable<void> {
      l.count_down();
      co_await rx.changed();
    }(DestroyFlag(destroyed), watch_rx, started));
    r->spawn([]([[maybe_unused]] DestroyFlag f, std::latch& l) -> asio::awaitable<void> {
      l.count_down();
      co_await rt::testing::sleep_for(1h);
    }(DestroyFlag(destroyed), started));
    auto long_task = r->spawn([]([[maybe_unused]] DestroyFlag f, std::latch& l) -> asio::awaitable<void> {
      l.count_down();
      co_await rt::testing::sleep_for(1h);
    }(DestroyFlag(destroyed), started));
    on_join = r->spawn([]([[maybe_unused]] DestroyFlag f, rt::JoinHandle<void> other) -> asio::awaitable<void> {
      co_await other.join();
    }(DestroyFlag(destroyed), std::move(long_task)));
    started.wait();
    std::this_thread::sleep_for(20ms);  // let the tasks reach their waits
  }
  EXPECT_EQ(destroyed->load(), 6);
  // The receiver owned by the destroyed task is gone with it.
  EXPECT_FALSE(queue_tx.send(1).has_value());
  EXPECT_EQ(watch_tx.receiver_count(), 1u);  // only the test's own receiver
  // A join handle of a task ended this way reports it.
  auto joined = on_join.blocking_join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().message(), "the task was cancelled");
}

// A running blocking job that sends into a task's full channel ends once the
// runtime is dropped: the pending task, and the receiver it owns, go first.
TEST(Runtime, DroppingTheRuntimeReleasesABlockingJobSendingToATask) {
  auto dropped = std::make_shared<std::promise<void>>();
  auto done = dropped->get_future();
  std::thread dropper([dropped] {
    auto r = make_runtime({.workers = 2});
    auto [tx, rx] = rt::mpsc::channel<int>(1);
    auto [idle_tx, idle_rx] = rt::mpsc::unbounded_channel<int>();
    std::latch sending(1);
    r->spawn([]([[maybe_unused]] rt::mpsc::Receiver<int> mine, rt::mpsc::Receiver<int> idle) -> asio::awaitable<void> {
      co_await idle.recv();  // never receives from `mine`
    }(std::move(rx), std::move(idle_rx)));
    r->submit_blocking([s = std::move(tx), &sending]() mutable {
      (void)s.blocking_send(1);
      sending.count_down();
      (void)s.blocking_send(2);  // the queue is full: blocks until the receiver goes
    });
    sending.wait();
    std::this_thread::sleep_for(10ms);  // let the job reach its second send
    r.reset();
    dropped->set_value();
  });
  const bool ended = done.wait_for(hang_limit) == std::future_status::ready;
  EXPECT_TRUE(ended) << "dropping the runtime hangs";
  if (ended) {
    dropper.join();
  } else {
    dropper.detach();
  }
}

// Dropping the runtime returns only once its blocking threads are gone, their
// thread-local destructors included: a process that ends right after must not
// tear libraries down under a thread still ending (a TLS library's per-thread
// state is freed in such a destructor). Both ways a thread ends are covered:
// at the drop, and idle after its keep-alive time.
struct SlowThreadExit {
  std::atomic<int>* ended = nullptr;
  ~SlowThreadExit() {
    if (!ended) return;
    std::this_thread::sleep_for(100ms);
    ended->fetch_add(1);
  }
};
// At namespace scope, so that each thread constructs its own on first use.
thread_local SlowThreadExit slow_thread_exit_mark;

TEST(Runtime, DroppingTheRuntimeWaitsForItsBlockingThreadsToEnd) {
  for (const auto keep_alive : {std::chrono::milliseconds(60'000), std::chrono::milliseconds(1)}) {
    std::atomic<int> ended{0};
    auto r = make_runtime({.workers = 1, .max_blocking_threads = 3, .blocking_keep_alive = keep_alive});
    std::latch all_started(3);
    std::latch release(1);
    for (int i = 0; i < 3; ++i) {
      r->submit_blocking([&] {
        slow_thread_exit_mark.ended = &ended;
        all_started.count_down();
        release.wait();
      });
    }
    all_started.wait();
    release.count_down();
    if (keep_alive.count() == 1) {
      ASSERT_TRUE(rt::testing::eventually([&] { return r->blocking_thread_count() == 0; }))
          << "idle threads end after their keep-alive time";
    }
    r.reset();
    EXPECT_EQ(ended.load(), 3) << "keep-alive " << keep_alive.count() << " ms";
  }
}

// The job's function, with its captures, is destroyed before the awaiting task
// resumes, so a capture's destructor may still touch what the task owns.
TEST(Blocking, TheJobsCapturesAreGoneBeforeTheTaskResumes) {
  struct SlowToDestroy {
    explicit SlowToDestroy(std::atomic<bool>* f) : flag(f) {}
    SlowToDestroy(SlowToDestroy&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
    ~SlowToDestroy() {
      if (!flag) return;
      std::this_thread::sleep_for(20ms);
      flag->store(true);
    }
    std::atomic<bool>* flag;
  };
  auto r = make_runtime({.workers = 2});
  auto gone_before = r->block_on([]() -> asio::awaitable<bool> {
    std::atomic<bool> destroyed{false};
    auto job = [held = SlowToDestroy(&destroyed)] { return 1; };
    co_await rt::spawn_blocking(std::move(job));
    co_return destroyed.load();
  }());
  EXPECT_TRUE(gone_before);
}

TEST(Blocking, BlockingWorkDoesNotHoldUpTheWorkers) {
  // One worker only: if the blocking job ran on it, the task that releases the
  // job could never run.
  auto r = make_runtime({.workers = 1});
  auto released = r->block_on([]() -> asio::awaitable<bool> {
    auto [tx, rx] = rt::oneshot::channel<int>();
    auto blocking = rt::spawn([](rt::oneshot::Receiver<int> gate) -> asio::awaitable<bool> {
      // Named first: see the note on spawn_blocking.
      auto job = [g = std::move(gate)]() mutable { return g.blocking_recv().has_value(); };
      co_return co_await rt::spawn_blocking(std::move(job));
    }(std::move(rx)));
    co_await rt::testing::sleep_for(5ms);
    tx.send(1);
    auto joined = co_await blocking.join_for(hang_limit);
    co_return joined && joined->has_value() && **joined;
  }());
  EXPECT_TRUE(released);
}

TEST(Blocking, ValuesAndExceptionsComeBackToTheTask) {
  auto r = make_runtime({.workers = 2});
  r->block_on([]() -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto ran_on = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(ran_on, caller);
    co_await rt::spawn_blocking([] {});
    bool thrown = false;
    try {
      co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk";
    }
    EXPECT_TRUE(thrown);
  }());
}

// The pool grows to run jobs side by side (here jobs that can only finish
// together), but never past its limit.
TEST(Blocking, PoolGrowsOnDemandUpToItsLimit) {
  static constexpr int jobs = 6;
  {
    auto r = make_runtime({.workers = 1});
    auto all_met = r->block_on([]() -> asio::awaitable<bool> {
      auto barrier = std::make_shared<std::latch>(jobs);
      std::vector<rt::JoinHandle<bool>> hs;
      for (int i = 0; i < jobs; ++i) {
        hs.push_back(rt::spawn([](std::shared_ptr<std::latch> b) -> asio::awaitable<bool> {
          auto job = [b] {
            b->count_down();
            auto deadline = std::chrono::steady_clock::now() + hang_limit;
            while (!b->try_wait()) {
              if (std::chrono::steady_clock::now() > deadline) return false;
              std::this_thread::sleep_for(1ms);
            }
            return true;
          };
          co_return co_await rt::spawn_blocking(std::move(job));
        }(barrier)));
      }
      bool ok = true;
      for (auto& h : hs) {
        auto v = co_await h.join();
        ok = ok && v && *v;
      }
      co_return ok;
    }());
    EXPECT_TRUE(all_met);
    EXPECT_GE(r->blocking_thread_count(), static_cast<std::size_t>(jobs));
  }
  {
    auto r = make_runtime({.workers = 1, .max_blocking_threads = 2});
    auto peak = r->block_on([]() -> asio::awaitable<int> {
      auto running = std::make_shared<std::atomic<int>>(0);
      auto peak = std::make_shared<std::atomic<int>>(0);
      std::vector<rt::JoinHandle<void>> hs;
      for (int i = 0; i < jobs; ++i) {
        hs.push_back(rt::spawn([](auto run, auto pk) -> asio::awaitable<void> {
          auto job = [run, pk] {
            int now = ++*run;
            int seen = pk->load();
            while (now > seen && !pk->compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(10ms);
            --*run;
          };
          co_await rt::spawn_blocking(std::move(job));
        }(running, peak)));
      }
      for (auto& h : hs) co_await h.join();
      co_return peak->load();
    }());
    EXPECT_LE(peak, 2);
    EXPECT_GE(peak, 1);
    EXPECT_LE(r->blocking_thread_count(), 2u);
  }
}

TEST(Blocking, IdleBlockingThreadsEnd) {
  auto r = make_runtime({.workers = 1, .blocking_keep_alive = 20ms});
  r->block_on([]() -> asio::awaitable<void> { co_await rt::spawn_blocking([] {}); }());
  (void)rt::testing::eventually([&] { return r->blocking_thread_count() == 0; });
  EXPECT_EQ(r->blocking_thread_count(), 0u);
}

}  // namespace
