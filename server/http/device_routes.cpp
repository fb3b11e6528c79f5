/*
 * Handlers that let a signed-in device list, rename and revoke paired devices, sign itself out and
 * set or clear its own notification targets. A handler takes the shared state and the request,
 * checks its input first, then changes pairing state through a callback passed to pairing->mutate,
 * and builds a JSON reply. The handlers read the caller's id from the request, so they rely on
 * routes that demand a token. device_routes binds them to their patterns in one group of routes.
 */
#include "server/http/device_routes.hpp"

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/http/pair.hpp"
#include "server/http/registration.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/simulator/text.hpp"

namespace pair {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

constexpr const char* kDeviceRoutesLog = "vantrel_core::http::pair";
// Counted in code points after trimming, not in bytes.
constexpr std::size_t kMaxName = 64;
constexpr std::string_view kPushRefusal = "expected { relay: { url, ticket }, key } or { token, environment }";
constexpr std::string_view kActivityRefusal = "expected { start?, update? } with { url, ticket } or null";

// The body as a JSON object; anything else reads as an empty object.
json::Value body_object(const std::string& body) {
  auto parsed = json::parse(body);
  // Malformed JSON and a non-object such as [1] both end here, so handlers have one failure path:
  // the expected fields are missing and the handler's own check decides the reply.
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return std::move(*parsed);
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. For "é",
// bytes C3 A9, C3 is counted and A9 is not, which gives 1. It does not check that the text is
// valid UTF-8.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Dereferences the caller unchecked, so a handler that uses it must only be bound to a route where
// the caller is set. The reference points into the request's data and must not outlive it.
const std::string& caller_id(const Request& r) { return r.caller->device.device_id; }

Response list_devices(const http::AppState& state, const Request& r) {
  auto devices = state.pairing->devices();
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i) out += ',';
    // The caller's id goes along with each device, so the payload is built relative to who is
    // asking.
    out += device_payload(devices[i], caller_id(r));
  }
  out += "]}";
  return http::json_reply(200, std::move(out));
}

Response rename_device(const http::AppState& state, const Request& r) {
  auto body = body_object(r.body);
  auto it = body.find("deviceName");
  std::optional<std::string> name;
  if (it != body.end() && it->is_string()) {
    std::string trimmed(simulator::text::trim(it->get_ref<const std::string&>()));
    const auto n = scalar_count(trimmed);
    // The name stays unset when the field is absent, not a string, blank after trimming or over 64
    // code points, so one check below answers all four cases with 400.
    if (n >= 1 && n <= kMaxName) name = std::move(trimmed);
  }
  if (!name) return error_reply(400, fmt::format("deviceName must be 1-{} characters", kMaxName));
  const std::string id(r.param("device_id"));
  auto renamed = state.pairing->mutate(
      [&](pairing::PairingState& s, std::int64_t) { return s.rename(id, *name); });
  if (!renamed) return error_reply(404, "device not found");
  return http::json_reply(200, "{\"device\":" + device_payload(*renamed, caller_id(r)) + "}");
}

Response revoke(const http::AppState& state, const Request& r) {
  const std::string id(r.param("device_id"));
  // Checked before any change, so a device cannot drop its own pairing through the route meant for
  // others; sign_out does that.
  if (id == caller_id(r)) return error_reply(400, "use DELETE /api/pair/devices/me to remove this device");
  bool removed = state.pairing->mutate([&](pairing::PairingState& s, std::int64_t now) { return s.revoke(id, now); });
  if (!removed) return error_reply(404, "device not found");
  LOG_INFO(kDeviceRoutesLog, "device {} revoked by {}", id, caller_id(r));
  return http::json_reply(200, "{\"removed\":true}");
}

// Same state change as revoke, but on the caller's own id and with the result ignored: the reply
// says removed even if the entry was already gone.
Response sign_out(const http::AppState& state, const Request& r) {
  const std::string& id = caller_id(r);
  (void)state.pairing->mutate([&](pairing::PairingState& s, std::int64_t now) { return s.revoke(id, now); });
  LOG_INFO(kDeviceRoutesLog, "device {} signed out", id);
  return http::json_reply(200, "{\"removed\":true}");
}

Response register_push(const http::AppState& state, const Request& r) {
  auto registration = http::registration::parse_push_registration(body_object(r.body));
  if (!registration) return error_reply(400, kPushRefusal);
  const std::string& id = caller_id(r);
  (void)state.pairing->mutate([&](pairing::PairingState& s, std::int64_t) {
    // Moves the parsed registration out, so it must not be read after this call, and the callback
    // must not run twice.
    return s.set_push_registration(id, std::move(*registration));
  });
  return http::json_reply(200, "{\"registered\":true}");
}

// Clears the target by storing nullopt where register_push stores a value. The reply does not
// depend on whether one was set.
Response unregister_push(const http::AppState& state, const Request& r) {
  const std::string& id = caller_id(r);
  (void)state.pairing->mutate(
      [&](pairing::PairingState& s, std::int64_t) { return s.set_push_registration(id, std::nullopt); });
  return http::json_reply(200, "{\"registered\":false}");
}

Response register_activity(const http::AppState& state, const Request& r) {
  auto changes = http::registration::parse_activity_registration(body_object(r.body));
  if (!changes) return error_reply(400, kActivityRefusal);
  const std::string& id = caller_id(r);
  (void)state.pairing->mutate(
      [&](pairing::PairingState& s, std::int64_t) { return s.set_activity_registration(id, *changes); });
  return http::json_reply(200, "{\"registered\":true}");
}

}  // namespace

http::Router device_routes(std::shared_ptr<const http::AppState> state) {
  const http::RouteOptions token{http::Access::token, http::kDefaultBodyLimit};
  http::Router group;
  auto add = [&](std::string_view method, std::string_view pattern, Response (*handler)(const http::AppState&,
                                                                                          const Request&)) {
    // The closure holds its own shared_ptr, which keeps the state alive as long as the route. The
    // handler runs to its end without suspending, so slow work in it would hold up the thread.
    group.route(method, pattern, [state, handler](Request r) -> asio::awaitable<Response> {
      co_return handler(*state, r);
    }, token);
  };
  add("GET", "/devices", list_devices);
  add("PATCH", "/devices/{device_id}", rename_device);
  add("DELETE", "/devices/{device_id}", revoke);
  add("DELETE", "/devices/me", sign_out);
  add("PUT", "/devices/me/push", register_push);
  add("DELETE", "/devices/me/push", unregister_push);
  add("PUT", "/devices/me/activity", register_activity);
  return group;
}

}  // namespace pair
