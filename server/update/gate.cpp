/*
 * Fetches the machine's health JSON and judges from it whether an update may start. health takes
 * the native copy when the link has one and otherwise asks the driver over loopback; evaluate then
 * tests the value in a fixed order and returns the first blocker. Doubt blocks: no answer, a
 * missing member or a wrong type is a reason to wait, except that a missing or null time of manual
 * activity means there was none.
 */
#include "server/update/gate.hpp"

#include <array>
#include <limits>

#include "json/text.hpp"
#include "server/driver/link.hpp"
#include "server/driver/loopback.hpp"
#include "server/timefmt.hpp"

namespace update::gate {

namespace gate_detail {

struct Texts {
  std::string_view code;
  std::string_view message;
};
// Indexed by the Blocker value, so the rows must stay in the enum's order.
constexpr std::array<Texts, 4> kBlockerTexts{{
    {"driver-unavailable", "the machine driver is not answering"},
    {"job-active", "a job is running or paused"},
    {"machine-busy", "the machine is moving or its spindle or laser is on"},
    {"recent-manual-activity", "the machine was used by hand moments ago"},
}};

constexpr std::chrono::milliseconds kHealthBound{3000};

// Clamps to the ends of the range; the tests come before the addition because signed overflow is
// undefined.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

}  // namespace gate_detail

std::string_view code(Blocker blocker) { return gate_detail::kBlockerTexts[static_cast<std::size_t>(blocker)].code; }
std::string_view message(Blocker blocker) {
  return gate_detail::kBlockerTexts[static_cast<std::size_t>(blocker)].message;
}

boost::asio::awaitable<std::optional<json::Value>> health(const driver::DriverLink& link) {
  return health(link, gate_detail::kHealthBound);
}

boost::asio::awaitable<std::optional<json::Value>> health(const driver::DriverLink& link,
                                                          std::chrono::milliseconds bound) {
  // The awaitable starts only when awaited and reads the link then, so the link must still be
  // alive at that point.
  if (auto native = link.native_health()) co_return std::move(*native);
  const auto port = link.status().up_port();
  if (!port) co_return std::nullopt;
  // A client of its own: no connection outlives the question.
  const driver::loopback::Client client;
  driver::loopback::Request request;
  request.method = "GET";
  request.port = *port;
  request.target = "/api/health";
  request.read_body = true;
  auto asking = client.send(std::move(request), std::chrono::steady_clock::now() + bound);
  auto answer = co_await std::move(asking);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  auto value = json::parse(answer->body);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

std::optional<Blocker> evaluate(const json::Value* health, std::int64_t now_ms,
                                std::optional<std::chrono::nanoseconds> quiet) {
  if (!health || !health->is_object()) return Blocker::driver_unavailable;
  auto member = [health](const char* name) -> const json::Value* {
    auto it = health->find(name);
    return it == health->end() ? nullptr : &*it;
  };
  const json::Value* status = member("status");
  if (!status || !status->is_string() || status->get<std::string>() != "ok") return Blocker::driver_unavailable;
  const json::Value* job = member("jobActive");
  if (!job || !job->is_boolean() || job->get<bool>()) return Blocker::job_active;
  const json::Value* idle = member("machineIdle");
  if (!idle || !idle->is_boolean() || !idle->get<bool>()) return Blocker::machine_busy;
  const json::Value* manual = member("lastManualActivityAt");
  if (!manual || manual->is_null()) return std::nullopt;
  if (!manual->is_string()) return Blocker::machine_busy;
  // The time is parsed before the quiet period is looked at, so an unreadable one blocks even when
  // no quiet period is given.
  const auto at = timefmt::parse_iso(manual->get<std::string>());
  if (!at) return Blocker::machine_busy;
  if (!quiet) return std::nullopt;
  const auto quiet_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count();
  // With activity at 1,000 and a quiet period of 600,000 ms the end is 601,000: a now_ms of
  // 600,999 blocks, 601,000 passes.
  const std::int64_t end = gate_detail::saturating_add(*at, quiet_ms);
  if (now_ms < end) return Blocker::recent_manual_activity;
  return std::nullopt;
}

}  // namespace update::gate
