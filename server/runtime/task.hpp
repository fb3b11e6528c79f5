#pragma once
// Spawned tasks and their join handles.
//
// `rt::spawn` starts a coroutine at once on the next of the runtime's workers
// in turn, where it stays, on a strand of its own: the task's own handlers
// never run at the same time, which is what makes
// `co_await (rx.recv() || timer.async_wait(...))` lose no value. A task on
// another worker than the spawner's first runs after `spawn` has returned, on
// that worker's thread: what it uses must be its own (its parameters), never
// the captures of a lambda that is gone by then. The
// returned `JoinHandle` can be awaited, with or without a time limit; dropping
// it detaches the task, which keeps running. A task that throws ends as a
// failed task: its join gives the error "task failed: " and the exception's
// text, and when nobody holds the handle any more the failure is logged.
//
// Thread safety: distinct objects: safe; a shared object: a JoinHandle is
// unsafe, it belongs to one task or thread at a time; `spawn_on` is safe from
// any thread, `spawn` from any thread that belongs to a runtime.

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/runtime/share.hpp"
#include "server/runtime/wait.hpp"
#include "support/error.hpp"

namespace rt {

// What a finished task gives: its value, or why it did not produce one.
template <class T>
using TaskResult = std::expected<T, support::Error>;

namespace detail {

// The executor for a new task of the current runtime (a fresh strand on the
// next worker's context).
// Calling it on a thread that belongs to no runtime is a programming error
// and throws std::logic_error.
boost::asio::any_io_executor current_task_executor();
// A fresh strand for a new task: on the next worker's context of the runtime
// owning the given executor's context, else on that context.
boost::asio::any_io_executor task_executor_on(const boost::asio::any_io_executor& ex);
// Logs a task failure that no join handle will ever report.
void log_unobserved_failure(const support::Error& error);

std::string describe(const std::exception_ptr& e);
// An exception that ends a task is a crash of that task: it is reported like
// any other programming failure, and the task ends as failed.
void report_crash(const std::exception_ptr& e);

template <class T>
struct TaskState final : Core {
  Event finished;
  // Guarded by mutex.
  bool done = false;
  bool taken = false;
  bool handle_alive = true;
  std::optional<TaskResult<T>> result;
  std::exception_ptr exception;

  // Called once by the task's wrapper, from the task's strand.
  void finish(TaskResult<T> r, std::exception_ptr e = nullptr) {
    bool log = false;
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      log = !handle_alive && !r.has_value() && e;
      result.emplace(std::move(r));
      exception = std::move(e);
      notify(finished);
    }
    if (log) log_unobserved_failure(result->error());
  }

  void release_handle() {
    std::optional<TaskResult<T>> dropped;
    bool log = false;
    {
      std::lock_guard lock(mutex);
      handle_alive = false;
      if (done && !taken && result && !result->has_value() && exception) {
        log = true;
        dropped = std::move(result);
      }
    }
    if (log) log_unobserved_failure(dropped->error());
  }

  // With mutex held and done set.
  TaskResult<T> take() {
    if (taken) return std::unexpected(support::Error("the task's result was already taken"));
    taken = true;
    return std::move(*result);
  }
};

// Marks the task abandoned when its coroutine is destroyed before it ended,
// which happens when the runtime is dropped while the task still runs.
template <class T>
struct AbandonGuard {
  std::shared_ptr<TaskState<T>> state;
  ~AbandonGuard() {
    if (state) state->finish(std::unexpected(support::Error("the task was cancelled")));
  }
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body,
                                      std::shared_ptr<TaskState<T>> state) {
  AbandonGuard<T> guard{state};
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->finish(TaskResult<T>{});
    } else {
      state->finish(TaskResult<T>(co_await std::move(body)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    report_crash(failure);
    state->finish(std::unexpected(support::Error("task failed: " + describe(failure))), failure);
  }
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return static_cast<bool>(state_); }

  bool is_finished() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Waits until the task has ended and gives its result. The result can be
  // taken once; a later join gives an error.
  boost::asio::awaitable<TaskResult<T>> join() { return join_impl(state_.shared()); }

  // Waits at most `limit`: nothing when the time passed first (the task keeps
  // running and can be joined again), else the task's result.
  boost::asio::awaitable<std::optional<TaskResult<T>>> join_for(
      std::chrono::steady_clock::duration limit) {
    return join_until_impl(state_.shared(), detail::deadline_after(limit));
  }

  // Detaches the task: it keeps running and its result is discarded.
  void detach() { state_.reset(); }

  // Blocks the calling (non-worker) thread until the task has ended.
  TaskResult<T> blocking_join() {
    if (!state_) return std::unexpected(support::Error("the join handle holds no task"));
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    return state_->take();
  }

  // For block_on: the exception the task ended with, if any.
  std::exception_ptr exception() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->exception;
  }

 private:
  static boost::asio::awaitable<TaskResult<T>> join_impl(
      std::shared_ptr<detail::TaskState<T>> s) {
    if (!s) co_return std::unexpected(support::Error("the join handle holds no task"));
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (s->done) co_return s->take();
        seen = s->finished.generation;
      }
      co_await detail::wait_change(s, s->finished, seen);
    }
  }

  static boost::asio::awaitable<std::optional<TaskResult<T>>> join_until_impl(
      std::shared_ptr<detail::TaskState<T>> s, std::chrono::steady_clock::time_point deadline) {
    if (!s) co_return TaskResult<T>(std::unexpected(support::Error("the join handle holds no task")));
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s->mutex);
        if (s->done) co_return s->take();
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        seen = s->finished.generation;
      }
      co_await detail::wait_change_until(s, s->finished, seen, deadline);
    }
  }

  detail::Share<detail::TaskState<T>, &detail::TaskState<T>::release_handle> state_;
};

// Starts `task` at once on the given strand itself, which belongs to this
// task alone: one made by `new_task_strand` for a task whose I/O objects were
// made on it before it starts (a socket accepted onto it).
template <class T>
JoinHandle<T> spawn_on_strand(const boost::asio::any_io_executor& strand, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  boost::asio::co_spawn(strand, detail::run_task(std::move(task), state), boost::asio::detached);
  return JoinHandle<T>(std::move(state));
}

// A fresh strand for a new task: on the context of the next worker in turn of
// the runtime that owns the given executor's context, else on that context.
inline boost::asio::any_io_executor new_task_strand(const boost::asio::any_io_executor& ex) {
  return detail::task_executor_on(ex);
}

// A fresh strand for a new task on the context that runs `beside` (on the
// same worker, for a runtime's executor): for a task whose every step would
// otherwise cross to that worker and back, such as the connection of a
// client whose events a service on that worker answers.
boost::asio::any_io_executor task_strand_beside(const boost::asio::any_io_executor& beside);

// Whether the calling thread is the worker that runs the context of `ex`.
bool on_worker_of(const boost::asio::any_io_executor& ex);

// Starts `task` at once on a new strand (of the next worker's context, when
// the given executor's context belongs to a runtime).
template <class T>
JoinHandle<T> spawn_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return spawn_on_strand(detail::task_executor_on(ex), std::move(task));
}

// Starts `task` at once on the current runtime (the one whose worker, blocking
// thread or block_on call is running this code).
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  boost::asio::co_spawn(detail::current_task_executor(),
                        detail::run_task(std::move(task), state), boost::asio::detached);
  return JoinHandle<T>(std::move(state));
}

}  // namespace rt
