#pragma once
// Waiting for a receiver's next value or the shutdown, whichever comes first.
// When both are ready at once, which one is taken is drawn anew each time, so
// a busy receiver never hides the shutdown and a shutdown signalled early
// does not always win over values already queued.
//
// Include only where Asio's awaitable operators are wanted: the header is heavy.

#include <optional>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "server/runtime/watch.hpp"

namespace rt {

// The receiver's next result; none once the shutdown watch has changed.
template <class Receiver>
auto next_unless_shutdown(Receiver& receiver, watch::Receiver<bool>& shutdown, std::minstd_rand& coin)
    -> boost::asio::awaitable<std::optional<typename decltype(receiver.recv())::value_type>> {
  using namespace boost::asio::experimental::awaitable_operators;
  if (coin() & 1) {
    auto next = receiver.recv();
    auto stop = shutdown.changed();
    auto r = co_await (std::move(next) || std::move(stop));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }
  auto stop = shutdown.changed();
  auto next = receiver.recv();
  auto r = co_await (std::move(stop) || std::move(next));
  if (r.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(r));
}

}  // namespace rt
