#include "server/runtime/signal.hpp"

#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace rt {

namespace {

// Asio puts a signal back to its default action when the last signal_set that
// listens for it goes away. This set keeps every signal that ever had a
// listener registered, so that such a signal stays absorbed for the rest of
// the process. It lives on a context of its own, run by a thread of its own and
// never destroyed: Asio hands each delivery to every set, and this thread also
// drains deliveries that arrive while no runtime runs (they would otherwise
// reach a listener installed later).
class KeepHandled {
 public:
  static KeepHandled& instance() {
    static auto* keeper = new KeepHandled();  // lives until the process ends
    return *keeper;
  }

  boost::system::error_code keep(int signal) {
    std::lock_guard lock(mutex_);
    if (kept_.contains(signal)) return {};
    if (!running_) {
      try {
        std::thread([this] { context_.run(); }).detach();
      } catch (const std::system_error& e) {
        return boost::system::error_code(e.code().value(), boost::system::system_category());
      }
      running_ = true;
      asio::post(context_, [this] { arm(); });
    }
    std::promise<boost::system::error_code> added;
    asio::post(context_, [&] {
      boost::system::error_code ec;
      set_.add(signal, ec);
      added.set_value(ec);
    });
    auto ec = added.get_future().get();
    if (!ec) kept_.insert(signal);
    return ec;
  }

 private:
  KeepHandled() : set_(context_), work_(context_.get_executor()) {}

  void arm() {
    set_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) arm();
    });
  }

  std::mutex mutex_;
  asio::io_context context_;
  asio::signal_set set_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  bool running_ = false;
  std::set<int> kept_;
};

}  // namespace

struct SignalListener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
};

SignalListener::SignalListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalListener::SignalListener(SignalListener&&) noexcept = default;
SignalListener& SignalListener::operator=(SignalListener&&) noexcept = default;
SignalListener::~SignalListener() = default;

support::Result<SignalListener> SignalListener::install(const asio::any_io_executor& ex,
                                                        std::span<const int> signals) {
  auto impl = std::make_unique<Impl>(ex);
  for (int signal : signals) {
    boost::system::error_code ec;
    impl->set.add(signal, ec);
    if (ec) return support::fail(support::Error::from(ec));
    if (auto kept = KeepHandled::instance().keep(signal)) {
      return support::fail(support::Error::from(kept));
    }
  }
  return SignalListener(std::move(impl));
}

// The state is taken when the awaitable is made: the listener may be moved
// before the wait first runs, and the state moves with it.
asio::awaitable<support::Result<int>> SignalListener::wait() { return wait_on(*impl_); }

asio::awaitable<support::Result<int>> SignalListener::wait_on(Impl& impl) {
  auto [ec, signal] = co_await impl.set.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return support::fail(support::Error::from(ec));
  co_return signal;
}

namespace detail {

asio::awaitable<support::Result<int>> wait_for_signal(std::vector<int> signals) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = SignalListener::install(ex, std::span<const int>(signals));
  if (!listener) co_return support::fail(listener.error());
  co_return co_await listener->wait();
}

}  // namespace detail

}  // namespace rt
