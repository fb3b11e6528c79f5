/*
 * Replaces the installed server version by a new one and goes back when the new one fails. run
 * reads the plan and hands it to run_plan, which takes the run lock, drives apply on its own
 * runtime and writes the verdict. apply goes through stop, switch, start and watch; a failure
 * after the stop ends in roll_back, while a failed stop leaves the installation unswitched. The
 * coroutines hold the plan and the strategies by reference, so both must live until block_on
 * returns.
 */
#include "server/update/apply.hpp"

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/value.hpp"
#include "server/local/client.hpp"
#include "server/logging/logging.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/time.hpp"
#include "server/timefmt.hpp"
#include "server/update/platform_macos.hpp"
#include "server/update/settings.hpp"

namespace update::apply {

namespace apply_detail {

constexpr const char* kApplyLog = "vantrel_core::update::apply";

// Cuts fractions off: 1500 ms gives 1, and 300 ms gives 0.
long long whole_seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Gives none for a non-object, a missing key or a value that is not a string, so a JSON null from
// the probe is handled like an answer without the member.
std::optional<std::string> text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The strategy call blocks, so it runs on the blocking pool. The job refers to s and plan, which
// stay valid because the caller waits here for its result.
boost::asio::awaitable<std::expected<void, std::string>> stop_of(Strategies& s, const handover::Plan& plan) {
  auto job = [&s, &plan] { return s.stop(plan); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  co_return r;
}

boost::asio::awaitable<std::expected<void, std::string>> start_of(Strategies& s, const handover::Plan& plan) {
  auto job = [&s, &plan] { return s.start(plan); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  co_return r;
}

// Healthy: the expected version and a start time. Then stable: no new start
// time during `stable_for`, and the expected version at its last question.
boost::asio::awaitable<std::optional<std::string>> watch(const handover::Plan& plan, const Probe& ask) {
  using Clock = std::chrono::steady_clock;
  const auto& t = plan.timings;
  const auto ready_by = Clock::now() + t.healthy_within;
  std::string started;
  for (;;) {
    auto answer = co_await ask(plan.health_port);
    if (answer) {
      auto version = text_member(*answer, "version");
      auto at = text_member(*answer, "startedAt");
      if (version && *version == plan.expected_core_version && at) {
        // This start time identifies the running process for the second loop; a different one
        // later means the server was started again.
        started = *at;
        break;
      }
    }
    // Checked after the question, so at least one question is asked however short the limit is,
    // and a good answer that arrives late still counts.
    if (Clock::now() >= ready_by)
      co_return fmt::format("{} did not answer within {}s", plan.to_version, whole_seconds(t.healthy_within));
    co_await rt::sleep_for(t.poll_every);
  }
  const auto stable_by = Clock::now() + t.stable_for;
  for (;;) {
    co_await rt::sleep_for(t.poll_every);
    auto answer = co_await ask(plan.health_port);
    bool expected = false;
    if (answer) {
      auto at = text_member(*answer, "startedAt");
      // A restart ends the watch at once, before the version is looked at. An answer without a
      // start time is no proof of a restart and merely leaves expected false.
      if (at && *at != started) co_return fmt::format("{} restarted on its own", plan.to_version);
      auto version = text_member(*answer, "version");
      expected = version && *version == plan.expected_core_version;
    }
    // expected is set anew in each round, so a missed answer in the middle is forgiven and the one
    // that ends the stable time decides.
    if (Clock::now() >= stable_by) {
      if (expected) co_return std::nullopt;
      co_return fmt::format("{} stopped answering", plan.to_version);
    }
  }
}

}  // namespace apply_detail

using namespace apply_detail;

std::expected<void, std::string> PlatformStrategies::stop(const handover::Plan& plan) {
  return system::Strategies::stop(plan);
}

std::expected<void, std::string> PlatformStrategies::start(const handover::Plan& plan) {
  return system::Strategies::start(plan);
}

boost::asio::awaitable<std::optional<json::Value>> probe(std::uint16_t port) {
  auto asked = local::request(port, "GET", "/api/health");
  auto reply = co_await std::move(asked);
  // A status outside 200..299 counts as no answer, the same as a failed request.
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  auto parsed = json::parse(reply->body);
  if (!parsed) co_return json::Value(nullptr);
  co_return std::move(*parsed);
}

void record(const handover::Plan& plan, const std::string& reason) {
  settings::SettingsFile file(plan.settings_file);
  if (auto r = file.record_failure(plan.to_version, reason, timefmt::iso(timefmt::now_ms())); !r)
    LOG_ERROR(kApplyLog, "could not record the failure in {}: {}", plan.settings_file.string(), r.error().chain());
}

// No step's failure ends the sequence: each is logged and the next still runs, so the old version
// gets its start even when the stop, the switch or the record failed. The result is rolled_back in
// each case, with the reason that was passed in.
boost::asio::awaitable<End> roll_back(const handover::Plan& plan, Strategies& strategies, std::string reason,
                                      bool stop_first) {
  LOG_ERROR(kApplyLog, "{}: going back to {}", reason, plan.from_version);
  if (stop_first) {
    auto stopped = co_await stop_of(strategies, plan);
    if (!stopped) LOG_WARN(kApplyLog, "could not stop {}: {}", plan.to_version, stopped.error());
  }
  auto back = [&plan] { return plan.switch_.backward(); };
  auto switched = co_await rt::spawn_blocking(std::move(back));
  if (!switched) LOG_ERROR(kApplyLog, "could not switch back to {}: {}", plan.from_version, switched.error().chain());
  // Recorded before the start, so that the old server finds the failure in the settings when it
  // comes up.
  record(plan, reason);
  auto started = co_await start_of(strategies, plan);
  if (!started) LOG_ERROR(kApplyLog, "could not start {} again: {}", plan.from_version, started.error());
  co_return End{handover::Verdict::End::rolled_back, std::move(reason)};
}

boost::asio::awaitable<End> apply(const handover::Plan& plan, Strategies& strategies, Probe probe_with) {
  LOG_INFO(kApplyLog, "replacing {} by {}", plan.from_version, plan.to_version);
  auto stopped = co_await stop_of(strategies, plan);
  if (!stopped) {
    std::string reason = fmt::format("could not stop the running core: {}", stopped.error());
    LOG_ERROR(kApplyLog, "{}", reason);
    record(plan, reason);
    // A failed stop may still have taken the server down, so a start is asked for. The files are
    // unswitched at this point, so it is the old version that starts.
    auto started = co_await start_of(strategies, plan);
    if (!started) LOG_WARN(kApplyLog, "could not make sure the old core runs: {}", started.error());
    co_return End{handover::Verdict::End::not_stopped, std::move(reason)};
  }
  auto forward = [&plan] { return plan.switch_.forward(); };
  auto switched = co_await rt::spawn_blocking(std::move(forward));
  if (!switched) {
    // The new version has not been started yet, so there is nothing to stop; the switch back still
    // runs after a failed forward switch.
    auto back = roll_back(plan, strategies,
                          fmt::format("could not switch to {}: {}", plan.to_version, switched.error().chain()), false);
    co_return co_await std::move(back);
  }
  auto started = co_await start_of(strategies, plan);
  if (!started) {
    auto back = roll_back(plan, strategies, fmt::format("could not start {}: {}", plan.to_version, started.error()),
                          false);
    co_return co_await std::move(back);
  }
  auto watched = watch(plan, probe_with);
  auto failed = co_await std::move(watched);
  if (failed) {
    // Here the new server was started and may still be running, so it is stopped before its files
    // are switched back.
    auto back = roll_back(plan, strategies, std::move(*failed), true);
    co_return co_await std::move(back);
  }
  LOG_INFO(kApplyLog, "{} is up and stable", plan.to_version);
  co_return End{};
}

support::Result<> run(const std::filesystem::path& plan_file) {
  auto plan = handover::Plan::read(plan_file);
  // The plan names the log file, so a plan that cannot be read is reported through the result
  // alone, before logging is set up.
  if (!plan) return std::unexpected(plan.error());
  logging::init(0, plan->log_file);
  PlatformStrategies strategies;
  return run_plan(plan_file, *plan, strategies);
}

support::Result<> run_plan(const std::filesystem::path& plan_file, const handover::Plan& plan,
                           Strategies& strategies) {
  // Held until the verdict is written; a second helper on the same plan
  // would swap the installation under this one.
  auto lock = handover::RunLock::take(handover::run_lock_path(plan_file));
  if (!lock) return std::unexpected(lock.error());
  auto runtime = rt::Runtime::create();
  if (!runtime) return std::unexpected(runtime.error());
  End end = (*runtime)->block_on(apply(plan, strategies));
  // The runtime is taken down before the verdict is written; end is a plain value and does not
  // depend on it.
  runtime->reset();
  handover::Verdict verdict{end.kind, plan.from_version, plan.to_version, end.reason,
                            timefmt::iso(timefmt::now_ms())};
  const auto where = handover::verdict_path(plan_file);
  // A verdict that cannot be written is logged and does not change the result, which follows from
  // end.kind alone.
  if (auto w = handover::write_verdict(where, verdict); !w)
    LOG_ERROR(kApplyLog, "could not leave the outcome in {}: {}", where.string(), w.error().chain());
  if (end.kind == handover::Verdict::End::up) return {};
  return support::fail(support::Error(end.reason));
}

}  // namespace update::apply
