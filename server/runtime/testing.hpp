#pragma once
// Helpers shared by the runtime's tests.

#include <chrono>
#include <memory>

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

}  // namespace rt::testing
