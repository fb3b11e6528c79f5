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
  return "stopped";
}

std::string health_json(const AppState& state, std::chrono::steady_clock::time_point now) {
  DriverState driver = state.driver_state ? state.driver_state() : DriverState::running;
  std::int64_t uptime = 0;
  if (now > state.started)
    uptime = std::chrono::duration_cast<std::chrono::seconds>(now - state.started).count();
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
  w.string(timefmt::iso(state.started_at_ms));
  w.key("status");
  w.string("ok");
  w.key("uptime");
  w.signed_number(uptime);
  w.key("version");
  w.string(state.info ? state.info->version : std::string());
  w.end_object();
  return out;
}

Response health(const AppState& state) {
  return json_reply(200, health_json(state, std::chrono::steady_clock::now()));
}

Response root(const AppState& state) {
  return reply(200, "text/plain", "vantrel-server v" + (state.info ? state.info->version : std::string()) +
                                      " \xE2\x80\x94 OK");
}

}  // namespace http
