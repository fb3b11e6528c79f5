/*
 * Builds the server's health reply as JSON and a one-line text for the root. The driver state,
 * uptime, start time and version are gathered from the shared state and passed to one function
 * that writes the JSON. health keeps the last text per thread and rebuilds it when one of those
 * inputs changes, while health_json builds afresh for a time its caller gives.
 */
#include "server/http/health.hpp"

#include "json/write.hpp"
#include "server/timefmt.hpp"

namespace http {

const char* driver_state_text(DriverState state) {
  switch (state) {
    case DriverState::starting: return "starting";
    case DriverState::running: return "running";
    case DriverState::degraded: return "degraded";
    case DriverState::restarting: return "restarting";
    case DriverState::stopped: return "stopped";
  }
  // Reached only by a value outside the enumerators; it reads as stopped.
  return "stopped";
}

namespace {

// The text from everything it shows.
std::string health_text(DriverState driver, std::int64_t uptime, std::int64_t started_at_ms,
                        const std::string& version) {
  // Anything new shown here that can vary at run time must also join the comparison in health, or
  // a stale text would be served.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("driver");
  w.string(driver_state_text(driver));
  w.key("protocol");
  w.begin_object();
  w.key("minClient");
  w.signed_number(kProtocolMinClient);
  w.key("version");
  w.signed_number(kProtocolVersion);
  w.end_object();
  w.key("startedAt");
  w.string(timefmt::iso(started_at_ms));
  w.key("status");
  w.string("ok");
  w.key("uptime");
  w.signed_number(uptime);
  w.key("version");
  w.string(version);
  w.end_object();
  return out;
}

const std::string& health_version(const AppState& state) {
  // A static empty string, so that a reference can be returned when there is no info.
  static const std::string none;
  return state.info ? state.info->version : none;
}

std::int64_t health_uptime(const AppState& state, std::chrono::steady_clock::time_point now) {
  // A time at or before the start gives 0, never a negative uptime. Later ones are cut to whole
  // seconds: 1999 ms reads as 1.
  if (now <= state.started) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count();
}

}  // namespace

std::string health_json(const AppState& state, std::chrono::steady_clock::time_point now) {
  // With no driver callback set, the driver is reported as running.
  DriverState driver = state.driver_state ? state.driver_state() : DriverState::running;
  return health_text(driver, health_uptime(state, now), state.started_at_ms, health_version(state));
}

Response health(const AppState& state) {
  // The text changes with the driver's state and once a second with the
  // uptime: a monitor that polls often gets the text built before on its
  // thread while nothing it shows has changed.
  struct Cached {
    bool built = false;
    DriverState driver = DriverState::stopped;
    std::int64_t uptime = 0;
    std::int64_t started_at_ms = 0;
    std::string version;
    std::string text;
  };
  // One copy per thread, so no lock is needed. It is shared by every state served on that thread,
  // which is why the start time and version are compared too.
  thread_local Cached cached;
  const DriverState driver = state.driver_state ? state.driver_state() : DriverState::running;
  const std::int64_t uptime = health_uptime(state, std::chrono::steady_clock::now());
  const std::string& version = health_version(state);
  if (!cached.built || cached.driver != driver || cached.uptime != uptime ||
      cached.started_at_ms != state.started_at_ms || cached.version != version) {
    cached.text = health_text(driver, uptime, state.started_at_ms, version);
    cached.built = true;
    cached.driver = driver;
    cached.uptime = uptime;
    cached.started_at_ms = state.started_at_ms;
    cached.version = version;
  }
  return json_reply(200, cached.text);
}

Response root(const AppState& state) {
  // The escaped bytes are a UTF-8 em dash. Without info the version is left empty and the rest of
  // the line stays.
  return reply(200, "text/plain", "vantrel-server v" + (state.info ? state.info->version : std::string()) +
                                      " \xE2\x80\x94 OK");
}

}  // namespace http
