#include "server/runtime/wait.hpp"

#include "server/runtime/locking.hpp"

#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rt::detail {

class Waiter {
 public:
  enum class State { waiting, scheduled, done };

  virtual ~Waiter() = default;

  // With the core's mutex held, exactly once: queue the completion on the
  // waiter's executor.
  virtual void schedule() = 0;
  // The waiter's execution context is going away: drop the handler without
  // running it.
  virtual void abandon() = 0;

  // Guarded by the core's mutex.
  State state = State::waiting;
  bool cancelled = false;
  Event* event = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

void Core::notify(Event& event) {
  notify_tasks(event);
  cv.notify_all();
}

void Core::notify_tasks(Event& event) {
  ++event.generation;
  auto waiters = std::move(event.waiters);
  event.waiters.clear();
  for (auto& w : waiters) {
    w->state = Waiter::State::scheduled;
    w->schedule();
  }
}

namespace {

// Keeps every waiter of one execution context so that the context's shutdown
// can destroy the waiting tasks, as it destroys tasks waiting on its timers.
class WaitService final : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // Returns false when the context is already shutting down.
  bool add(const std::shared_ptr<Waiter>& w, std::list<std::shared_ptr<Waiter>>::iterator& pos) {
    UniqueLock lock(mutex_);
    if (shut_down_) return false;
    pos = waiters_.insert(waiters_.end(), w);
    return true;
  }

  void remove(std::list<std::shared_ptr<Waiter>>::iterator pos) {
    std::list<std::shared_ptr<Waiter>> gone;
    {
      UniqueLock lock(mutex_);
      if (shut_down_) return;
      gone.splice(gone.end(), waiters_, pos);
    }
  }

 private:
  void shutdown() override {
    std::list<std::shared_ptr<Waiter>> all;
    {
      UniqueLock lock(mutex_);
      shut_down_ = true;
      all.swap(waiters_);
    }
    for (auto& w : all) w->abandon();
  }

  Mutex mutex_;
  bool shut_down_ VANTREL_GUARDED_BY(mutex_) = false;
  std::list<std::shared_ptr<Waiter>> waiters_ VANTREL_GUARDED_BY(mutex_);
};

template <class Handler>
class WaiterImpl final : public Waiter, public std::enable_shared_from_this<WaiterImpl<Handler>> {
  using Executor = asio::associated_executor_t<Handler>;

 public:
  WaiterImpl(Handler handler, std::shared_ptr<Core> core)
      : handler_(std::make_unique<Handler>(std::move(handler))),
        executor_(asio::get_associated_executor(*handler_)),
        core_(std::move(core)) {}

  // Called once, right after construction, with the core's mutex held. Gives
  // back the handler when the executor's context is already shutting down; the
  // caller drops it after unlocking.
  std::unique_ptr<Handler> start(Event& ev, std::uint64_t seen) {
    event = &ev;
    auto self = this->shared_from_this();
    auto& ctx = asio::query(executor_, asio::execution::context);
    service_ = &asio::use_service<WaitService>(ctx);
    if (!service_->add(self, service_pos_)) {
      service_ = nullptr;
      state = State::done;
      return take(handler_);
    }
    if (ev.generation != seen) {
      state = State::scheduled;
      schedule();
      return nullptr;
    }
    position = ev.waiters.insert(ev.waiters.end(), self);
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.template emplace<Cancel>(this->weak_from_this());
    return nullptr;
  }

  // A task woken by a step of its own worker runs next on it, once that
  // step ends (a continuation), without waking anyone: handing a step to a
  // sleeping thread costs more than most steps. A thread that does not run
  // the task's context (another worker, a
  // blocking job, the controller's thread) queues it on that context and
  // wakes the worker that runs it.
  void schedule() override {
    asio::defer(executor_, [self = this->shared_from_this()] { self->complete(); });
  }

  void abandon() override {
    std::unique_ptr<Handler> dropped;
    {
      std::lock_guard lock(core_->mutex);
      if (state == State::waiting) {
        event->waiters.erase(position);
      }
      state = State::done;
      dropped = take(handler_);
    }
    // The handler (and with it the waiting task) is destroyed here, outside
    // the lock: its destructors may use this channel again.
  }

 private:
  static std::unique_ptr<Handler> take(std::unique_ptr<Handler>& from) { return std::move(from); }

  struct Cancel {
    std::weak_ptr<WaiterImpl> waiter;
    void operator()(asio::cancellation_type_t) const {
      auto w = waiter.lock();
      if (!w) return;
      std::lock_guard lock(w->core_->mutex);
      if (w->state == State::waiting) {
        w->event->waiters.erase(w->position);
        w->cancelled = true;
        w->state = State::scheduled;
        w->schedule();
      } else if (w->state == State::scheduled) {
        w->cancelled = true;
      }
    }
  };

  void complete() {
    bool cancelled_now = false;
    std::unique_ptr<Handler> handler;
    {
      std::lock_guard lock(core_->mutex);
      if (state == State::done) return;
      state = State::done;
      cancelled_now = cancelled;
      handler = take(handler_);
    }
    if (service_) service_->remove(service_pos_);
    if (!handler) return;
    asio::get_associated_cancellation_slot(*handler).clear();
    boost::system::error_code ec;
    if (cancelled_now) ec = asio::error::operation_aborted;
    std::move (*handler)(ec);
  }

  std::unique_ptr<Handler> handler_;
  Executor executor_;
  std::shared_ptr<Core> core_;
  WaitService* service_ = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator service_pos_;
};

struct InitiateWait {
  template <class Handler>
  void operator()(Handler&& handler, std::shared_ptr<Core> core, Event* event,
                  std::uint64_t seen) const {
    using H = std::decay_t<Handler>;
    auto w = std::make_shared<WaiterImpl<H>>(std::forward<Handler>(handler), core);
    std::unique_ptr<H> dropped;
    {
      std::lock_guard lock(core->mutex);
      dropped = w->start(*event, seen);
    }
  }
};

}  // namespace

asio::awaitable<void> wait_change(std::shared_ptr<Core> core, Event& event, std::uint64_t seen) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      InitiateWait{}, asio::use_awaitable, core, &event, seen);
}

asio::awaitable<bool> wait_change_until(std::shared_ptr<Core> core, Event& event,
                                        std::uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (wait_change(core, event, seen) || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

}  // namespace rt::detail
