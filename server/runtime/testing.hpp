#pragma once
// Helpers shared by the runtime's tests.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "server/runtime/runtime.hpp"
#include "server/runtime/time.hpp"

namespace rt::testing {

inline std::unique_ptr<Runtime> make_runtime(RuntimeOptions options = {}) {
  auto r = Runtime::create(options);
  if (!r) {
    ADD_FAILURE() << r.error().chain();
    return nullptr;
  }
  return std::move(*r);
}

using rt::sleep_for;

// Generous bound used only to turn a hang into a failure.
inline constexpr auto hang_limit = std::chrono::seconds(30);

// Blocks the calling thread until `done()` holds, looking every 2 ms; false
// when it still does not hold after `limit`. For waiting on what another
// thread does, instead of sleeping for a time it usually takes.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = hang_limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace rt::testing
