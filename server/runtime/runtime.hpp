#pragma once
// The multi-threaded runtime: one worker thread per processor core, each
// running an io_context of its own (I/O and timers), and a pool of threads for
// blocking work that grows on demand up to 512 threads. A new task goes to the
// next worker in turn and stays on it.
//
// main builds it, blocks on the top-level task with `block_on` and then drops
// it. Dropping it ends every task still pending: tasks waiting on timers,
// sockets, channels or joins are destroyed without being resumed. Blocking jobs
// that have not started are discarded; a blocking job already running cannot be
// interrupted and is waited for.
//
// Thread safety: distinct objects: safe; a shared object: a Runtime is safe to
// use from any thread (spawning, submitting blocking work, reading its
// counts), except its destruction, which must not run on one of its own
// threads nor at the same time as any other use.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/runtime/task.hpp"
#include "support/error.hpp"

namespace rt {

// The processor cores this process may run on (at least 1).
unsigned usable_cores();

struct RuntimeOptions {
  // Worker threads; 0 means one per processor core this process may run on.
  unsigned workers = 0;
  // Upper bound of the blocking pool; threads are started only when a job
  // finds no idle thread.
  unsigned max_blocking_threads = 512;
  // An idle blocking thread ends after this long without work.
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
 public:
  // Starts the worker threads. Fails with the system's error when a thread
  // cannot be started.
  static support::Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // An io_context's executor (not a strand): on a worker of this runtime,
  // that of the worker's own context; elsewhere, that of the next worker's in
  // turn. An object made on it may be used from a task on any worker: its
  // completions go to the task's executor.
  boost::asio::any_io_executor executor() const;
  // A fresh strand for a new task, on the context of the next worker in turn.
  boost::asio::any_io_executor task_executor() const;
  unsigned worker_count() const;
  // Threads of the blocking pool that exist right now.
  std::size_t blocking_thread_count() const;

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return spawn_on_strand(task_executor(), std::move(task));
  }

  // Runs `task` as a task of this runtime and blocks the calling thread until
  // it ends; gives its value or rethrows its exception. Must not be called from
  // a worker of this runtime.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    if (on_own_worker()) throw std::logic_error("block_on called on a worker of the same runtime");
    CurrentScope scope(this);
    auto handle = spawn(std::move(task));
    auto result = handle.blocking_join();
    if (auto e = handle.exception()) std::rethrow_exception(e);
    if (!result) throw std::runtime_error(result.error().chain());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // The runtime whose worker or blocking thread (or block_on call) is running
  // the caller, or null.
  static Runtime* current();

  // Queues a job on the blocking pool.
  void submit_blocking(std::move_only_function<void()> job);

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);

  // True on this runtime's worker threads.
  bool on_own_worker() const;

  struct CurrentScope {
    explicit CurrentScope(Runtime* r);
    ~CurrentScope();
    Runtime* previous;
  };

  std::unique_ptr<Impl> impl_;
};

namespace detail {
// The runtime owning the given executor's context, else the current one, else null.
Runtime* runtime_of(const boost::asio::any_io_executor& ex);
}  // namespace detail

// g++ 12 destroys an aggregate temporary twice when it stands in a co_await
// expression: a lambda with captures that own something (a shared_ptr, a
// channel end, a string), or a braced aggregate. Name it first:
//     auto job = [store] { return store->save(); };
//     auto saved = co_await rt::spawn_blocking(std::move(job));
// never `co_await rt::spawn_blocking([store] { ... })`. The same holds for every
// co_await in the project.
//
// Runs `fn` on the blocking pool of the runtime that runs the awaiting task, so
// that the workers stay free; completes on the awaiting task's executor with
// `fn`'s value, or rethrows what `fn` threw. Not cancellable: once queued, the
// job runs to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  Runtime* runtime = detail::runtime_of(ex);
  if (!runtime) throw std::logic_error("spawn_blocking outside a runtime");
  using Holder = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Holder value{};
  std::exception_ptr failure;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        runtime->submit_blocking(
            [handler = std::move(handler), &value, &failure,
             fn = std::optional<F>(std::move(fn))]() mutable {
              try {
                if constexpr (std::is_void_v<R>) {
                  (*fn)();
                  value = true;
                } else {
                  value.emplace((*fn)());
                }
              } catch (...) {
                failure = std::current_exception();
              }
              // The function and its captures go before the task resumes: a
              // capture's destructor may touch what the task owns.
              fn.reset();
              auto hex = boost::asio::get_associated_executor(handler);
              boost::asio::post(hex, std::move(handler));
            });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace rt
