#pragma once
// Helpers shared by the runtime's tests.

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/runtime/runtime.hpp"

namespace rt::testing {

inline std::unique_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto r = Runtime::create(options);
  if (!r) {
    ADD_FAILURE() << r.error().chain();
    return nullptr;
  }
  return std::move(*r);
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Generous bound used only to turn a hang into a failure.
inline constexpr auto hang_limit = std::chrono::seconds(30);

}  // namespace rt::testing
