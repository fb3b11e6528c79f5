#pragma once
// The install gate: whether the machine may be updated now, or the first of
// four reasons why not. The gate keeps no state; every question is asked
// afresh.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"

namespace driver {
class DriverLink;
}

namespace update::gate {

// In the order evaluate tests for them.
enum class Blocker : std::uint8_t { driver_unavailable, job_active, machine_busy, recent_manual_activity };

// "driver-unavailable", "job-active", "machine-busy", "recent-manual-activity".
std::string_view code(Blocker blocker);
// The display text, e.g. "a job is running or paused".
std::string_view message(Blocker blocker);

// The machine's health JSON: a copy of the native machine's in native mode;
// in driver mode the driver's GET /api/health, asked only while the driver
// runs (or is degraded) and bounded by 3 s over the whole exchange. None for
// every missing or unusable answer; never fails.
boost::asio::awaitable<std::optional<json::Value>> health(const driver::DriverLink& link);

// Same, with the bound given (tests).
boost::asio::awaitable<std::optional<json::Value>> health(const driver::DriverLink& link,
                                                          std::chrono::milliseconds bound);

// The first blocker of the health value at now_ms, or none. Without a quiet
// period recent manual activity is not tested.
std::optional<Blocker> evaluate(const json::Value* health, std::int64_t now_ms,
                                std::optional<std::chrono::nanoseconds> quiet);

}  // namespace update::gate
