#include "server/runtime/runtime.hpp"
#include "server/runtime/pool.hpp"

#include "server/crash/crash.hpp"
#include "server/runtime/locking.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <spdlog/spdlog.h>

namespace asio = boost::asio;

namespace rt {

namespace {

thread_local Runtime* current_runtime = nullptr;
thread_local Runtime* worker_of = nullptr;

// Lets code that only has an executor find the runtime that owns its context.
class RuntimeLink final : public asio::execution_context::service {
 public:
  using key_type = RuntimeLink;
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  Runtime* runtime = nullptr;

 private:
  void shutdown() override {}
};

// Threads for blocking work, started when a job finds no idle thread, up to a
// limit; a thread idle for the keep-alive time ends. Jobs beyond the limit
// wait in the queue. The state is shared with the threads, so a thread that is
// just ending never touches freed memory.
//
// Every thread is joined, not detached: a thread that has left its loop still
// runs its exit (thread-local destructors, the TLS library's per-thread
// clean-up), and a process that returned from main meanwhile would tear the
// libraries down under it. An ended thread is joined by the next one to end,
// or by stop(), which so returns only once every thread is really gone.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, unsigned max_threads, std::chrono::milliseconds keep_alive)
      : state_(std::make_shared<State>()) {
    state_->owner = owner;
    state_->max_threads = std::max(1u, max_threads);
    state_->keep_alive = keep_alive;
  }

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { stop(); }

  void submit(std::move_only_function<void()> job) {
    State& s = *state_;
    detail::UniqueLock lock(s.mutex);
    if (s.stopping) {
      lock.unlock();
      return;  // the job (and any task waiting on it) is dropped
    }
    s.jobs.push_back(std::move(job));
    // Threads that are idle (or already woken) take the queued jobs; a job
    // that finds none of them free gets a new thread while the limit allows.
    if (s.jobs.size() > s.idle && s.threads < s.max_threads) {
      ++s.threads;
      try {
        // The new thread waits for the lock held here before it looks at its
        // own entry.
        std::thread t(&BlockingPool::thread_main, state_);
        const auto id = t.get_id();
        s.running.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        --s.threads;
        if (s.threads == 0) {
          // No thread at all could run the job: drop it (and with it the task
          // waiting for it) rather than leave it queued forever.
          auto dropped = std::move(s.jobs.back());
          s.jobs.pop_back();
          lock.unlock();
          spdlog::error("blocking pool: cannot start a thread");
          return;
        }
      }
    }
    s.work.notify_one();
  }

  // Discards the jobs not yet started, waits for the running ones and joins
  // every thread.
  void stop() {
    State& s = *state_;
    std::deque<std::move_only_function<void()>> dropped;
    detail::UniqueLock lock(s.mutex);
    s.stopping = true;
    dropped.swap(s.jobs);
    s.work.notify_all();
    lock.unlock();
    dropped.clear();
    lock.lock();
    while (s.threads != 0) lock.wait(s.all_ended);
    std::vector<std::thread> ended = std::move(s.ended);
    s.ended.clear();
    lock.unlock();
    join_all(ended);
  }

  std::size_t thread_count() const {
    State& s = *state_;
    detail::UniqueLock lock(s.mutex);
    return s.threads;
  }

 private:
  struct State {
    Runtime* owner = nullptr;
    detail::Mutex mutex;
    std::condition_variable work;
    std::condition_variable all_ended;
    std::deque<std::move_only_function<void()>> jobs VANTREL_GUARDED_BY(mutex);
    unsigned max_threads = 1;
    std::chrono::milliseconds keep_alive{};
    std::size_t threads VANTREL_GUARDED_BY(mutex) = 0;
    std::size_t idle VANTREL_GUARDED_BY(mutex) = 0;
    bool stopping VANTREL_GUARDED_BY(mutex) = false;
    // Threads in their loop, and threads that left it and are still to be
    // joined.
    std::unordered_map<std::thread::id, std::thread> running VANTREL_GUARDED_BY(mutex);
    std::vector<std::thread> ended VANTREL_GUARDED_BY(mutex);

    // Only reached with threads left when a pool was never stopped, and then
    // by the last thread to end: let go of them rather than end the process.
    ~State() {
      for (auto& t : ended) {
        if (t.joinable()) t.detach();
      }
      for (auto& [id, t] : running) {
        if (t.joinable()) t.detach();
      }
    }
  };

  static void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // a job that stopped its own pool; nobody else can join it
      } else if (t.joinable()) {
        t.join();
      }
    }
    threads.clear();
  }

  static void thread_main(std::shared_ptr<State> state) {
    State& s = *state;
    current_runtime = s.owner;
    detail::UniqueLock lock(s.mutex);
    for (;;) {
      if (s.stopping) break;
      if (s.jobs.empty()) {
        ++s.idle;
        const auto give_up = std::chrono::steady_clock::now() + s.keep_alive;
        bool woke = true;
        while (!s.stopping && s.jobs.empty()) {
          if (lock.wait_until(s.work, give_up) == std::cv_status::timeout) {
            woke = s.stopping || !s.jobs.empty();
            break;
          }
        }
        --s.idle;
        if (!woke) break;
        continue;
      }
      auto job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    // Join the threads that ended before this one, and leave this one to be
    // joined by the next to end or by stop().
    std::vector<std::thread> earlier = std::move(s.ended);
    s.ended.clear();
    if (auto self = s.running.extract(std::this_thread::get_id())) s.ended.push_back(std::move(self.mapped()));
    --s.threads;
    s.all_ended.notify_all();
    lock.unlock();
    join_all(earlier);
  }

  std::shared_ptr<State> state_;
};

}  // namespace

// An io_context that can be shut down before it is destroyed: shutting down
// destroys every pending handler, and with it every task still waiting.
class Context final : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

namespace {
// The context that the calling worker runs.
thread_local Context* own_context = nullptr;
}  // namespace

// Each worker runs a context of its own (its own queue, poller and timers),
// told to expect one thread: a step that a worker makes ready (a task it
// wakes, a read it starts, a timer it sets) runs next on that same worker, and
// no other worker is woken for it. A new task goes to the next worker's
// context in turn, and a connection's socket is accepted onto the context of
// the task that serves it, so that its reads, writes, timers and steps stay on
// one worker, its data in one core's cache. Workers share the load by the
// tasks they are given, not by taking one another's steps: with one context
// shared by all, a worker that made a step ready kept it and every I/O
// completion went to the worker that held the poller, so the others slept
// unless work came from outside them; told to expect several threads instead,
// the shared context woke a sleeping worker at every step only for it to go
// back to the poller, a wake-up and a switch on each step's path. What reaches
// a task from elsewhere (a value sent by a task of another worker, a blocking
// job's end, the controller's thread) is queued on the task's context, which
// wakes its worker. A long step holds up every task of its worker: long work belongs on
// the blocking pool, not on a worker.
struct Runtime::Impl {
  explicit Impl(unsigned workers_wanted) : workers(std::max(1u, workers_wanted)) {
    contexts.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) contexts.push_back(std::make_unique<Context>(1));
  }
  // The context of the next worker in turn.
  Context& next_context() {
    return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
  }
  unsigned workers;
  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<unsigned> next{0};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::vector<std::thread> threads;
  std::unique_ptr<BlockingPool> pool;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

unsigned usable_cores() {
#ifdef __linux__
  // The cores this process may run on: a process held to fewer (taskset, a
  // container's CPU set) that started a worker for every core of the machine
  // had them all take turns on its few, each hand-over a switch.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

support::Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  unsigned workers = options.workers;
  if (workers == 0) workers = usable_cores();
  auto runtime = std::unique_ptr<Runtime>(new Runtime(std::make_unique<Impl>(workers)));
  Impl& impl = *runtime->impl_;
  for (auto& ctx : impl.contexts) {
    asio::use_service<RuntimeLink>(*ctx).runtime = runtime.get();
    impl.keep_running.emplace_back(ctx->get_executor());
  }
  impl.pool = std::make_unique<BlockingPool>(runtime.get(), options.max_blocking_threads,
                                             options.blocking_keep_alive);
  try {
    for (auto& ctx : impl.contexts) {
      impl.threads.emplace_back([r = runtime.get(), c = ctx.get()] {
        current_runtime = r;
        worker_of = r;
        own_context = c;
        c->run();
      });
    }
  } catch (const std::system_error& e) {
    return support::fail(support::Error::from(e.code()));
  }
  return runtime;
}

Runtime::~Runtime() {
  // Stop every worker first: from here on no task runs. Then shut every
  // context down, which destroys every task still pending and so closes the
  // channel ends they hold: a running blocking job waiting on one of them (a
  // send into a task's full channel) ends. A task destroyed with one context
  // may own a timer or socket of another, which is why no context is shut
  // down before every worker has stopped. Only then wait for the blocking
  // pool, and shut the contexts down once more: what its last jobs posted is
  // destroyed while every context it may touch is still there.
  impl_->keep_running.clear();
  for (auto& ctx : impl_->contexts) ctx->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  for (auto& ctx : impl_->contexts) ctx->shut_down();
  impl_->pool->stop();
  for (auto& ctx : impl_->contexts) ctx->shut_down();
  impl_.reset();
}

asio::any_io_executor Runtime::executor() const {
  if (worker_of == this && own_context) return own_context->get_executor();
  return impl_->next_context().get_executor();
}

asio::any_io_executor Runtime::task_executor() const {
  return asio::make_strand(impl_->next_context().get_executor());
}

unsigned Runtime::worker_count() const { return impl_->workers; }

std::size_t Runtime::blocking_thread_count() const { return impl_->pool->thread_count(); }

Runtime* Runtime::current() { return current_runtime; }

bool submit_to_current_pool(std::move_only_function<void()>& job) {
  Runtime* r = Runtime::current();
  if (!r) return false;
  r->submit_blocking(std::move(job));
  return true;
}

bool Runtime::on_own_worker() const { return worker_of == this; }

void Runtime::submit_blocking(std::move_only_function<void()> job) {
  impl_->pool->submit(std::move(job));
}

Runtime::CurrentScope::CurrentScope(Runtime* r) : previous(current_runtime) { current_runtime = r; }
Runtime::CurrentScope::~CurrentScope() { current_runtime = previous; }

namespace detail {

Runtime* runtime_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<RuntimeLink>(ctx)) return asio::use_service<RuntimeLink>(ctx).runtime;
  return current_runtime;
}

asio::any_io_executor current_task_executor() {
  Runtime* r = current_runtime;
  if (!r) throw std::logic_error("rt::spawn called outside a runtime");
  return r->task_executor();
}

asio::any_io_executor task_executor_on(const asio::any_io_executor& ex) {
  // The new strand sits on a worker's context itself, never on the strand of
  // the task that spawned it: a strand of a strand would run every task
  // spawned by one task (each connection of a listener) one at a time
  // through the spawner's queue, and all on the spawner's worker.
  auto& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<RuntimeLink>(ctx)) {
    if (Runtime* r = asio::use_service<RuntimeLink>(ctx).runtime) return r->task_executor();
  }
  return asio::make_strand(ex);
}

}  // namespace detail

asio::any_io_executor task_strand_beside(const asio::any_io_executor& beside) {
  // A worker's context is linked to its runtime; a strand on it sits on the
  // context itself, never on `beside` (which may be a strand of its own).
  auto& ctx = asio::query(beside, asio::execution::context);
  if (asio::has_service<RuntimeLink>(ctx)) return asio::make_strand(static_cast<Context&>(ctx).get_executor());
  using Io = asio::io_context::executor_type;
  if (const auto* strand = beside.target<asio::strand<Io>>()) return asio::make_strand(strand->get_inner_executor());
  return asio::make_strand(beside);
}

bool on_worker_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return own_context != nullptr && static_cast<asio::execution_context*>(own_context) == &ctx;
}

namespace detail {

void log_unobserved_failure(const support::Error& error) {
  spdlog::error("{}", error.chain());
}

void report_crash(const std::exception_ptr& e) { crash::report_escaped(e); }

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

}  // namespace rt
