#pragma once
// Waiting for the first of several waits, and for a receiver's next value or
// the shutdown, whichever comes first.
//
// `first_of(a, b, c, ...)` waits for all of its waits in one group: the first
// to succeed is taken and every other one is cancelled. Chaining Asio's
// `a || b || c` is not the same: it nests groups of two, and an inner group
// that has its winner still waits for its cancelled loser to end, while an
// outer wait may win meanwhile. The inner winner's value is then dropped after
// it was taken from its channel: a watch's change marked seen, a queued value
// received, all lost. With one group a wait can only be cancelled before it
// took anything, which the channels of this runtime are built to survive.
//
// For the receiver and the shutdown: when both are ready at once, which one is taken is drawn anew each time, so
// a busy receiver never hides the shutdown and a shutdown signalled early
// does not always win over values already queued.
//
// Include only where Asio's awaitable operators are wanted: the header is heavy.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/runtime/watch.hpp"

namespace rt {

namespace select_detail {

// What a wait of T gives in the variant: void as std::monostate.
template <class T>
using Given = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Every value travels as an optional, which the group can hold before the
// wait has ended whatever T is.
template <class T>
boost::asio::awaitable<std::optional<Given<T>>> given(boost::asio::awaitable<T> wait) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(wait);
    co_return std::optional<std::monostate>(std::in_place);
  } else {
    co_return std::optional<T>(co_await std::move(wait));
  }
}

template <class Variant, std::size_t I, class Results>
bool take_if_first(std::size_t index, Results& results, std::optional<Variant>& out) {
  if (index != I || out) return false;
  auto& failure = std::get<1 + 2 * I>(results);
  if (failure) return false;
  out.emplace(std::in_place_index<I>, std::move(*std::get<2 + 2 * I>(results)));
  return true;
}

template <class Variant, class Results, std::size_t... I>
Variant winner(Results& results, std::index_sequence<I...>) {
  const auto& order = std::get<0>(results);
  std::optional<Variant> out;
  for (std::size_t index : order) {
    (void)(take_if_first<Variant, I>(index, results, out) || ...);
    if (out) return std::move(*out);
  }
  // None succeeded: the first to end tells why.
  std::exception_ptr first;
  (void)((order[0] == I ? (first = std::get<1 + 2 * I>(results), true) : false) || ...);
  throw boost::asio::multiple_exceptions(first);
}

}  // namespace select_detail

// Waits for the first of `waits` to succeed and gives its value at its index
// (void as std::monostate); the others are cancelled and awaited to their
// end. A wait that fails does not end the group; when all fail, the first
// failure is thrown as boost::asio::multiple_exceptions.
template <class... T>
boost::asio::awaitable<std::variant<select_detail::Given<T>...>> first_of(boost::asio::awaitable<T>... waits) {
  static_assert(sizeof...(T) >= 2, "first_of needs at least two waits");
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, select_detail::given(std::move(waits)), asio::deferred)...);
  auto results = co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  co_return select_detail::winner<std::variant<select_detail::Given<T>...>>(results,
                                                                           std::index_sequence_for<T...>{});
}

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
