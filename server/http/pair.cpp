/*
 * Answers the pairing flow over HTTP: a device asks to be paired, a caller with a token approves
 * or denies it, and the device gets its token either from the request it left waiting or later
 * from the status route. The handlers keep no state of their own; they read and change the shared
 * pairing service, with changes made inside its mutate call. Whichever route hands over an
 * approved token then reports it with token_collected. Replies are JSON objects with their keys in
 * alphabetical order, apart from one plain-text refusal of a repeated query field.
 */
#include "server/http/pair.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/http/presence.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/service.hpp"
#include "server/runtime/time.hpp"
#include "server/timefmt.hpp"

namespace pair {

namespace asio = boost::asio;
using http::Request;
using http::Response;

Response error_reply(int status, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return http::json_reply(status, std::move(out));
}

namespace {

constexpr const char* kPairLog = "vantrel_core::http::pair";
// How long a pairing request is held open. When it runs out the client gets a "pending" reply and
// can go on asking the status route with the request id.
constexpr std::chrono::seconds kWaitLimit{60};

// Reports the outcomes that end a request without a token: 403 denied, 410 expired, 409
// superseded.
Response status_reply(int status, std::string_view request_id, std::string_view word) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("requestId");
  w.string(request_id);
  w.key("status");
  w.string(word);
  w.end_object();
  return http::json_reply(status, std::move(out));
}

Response approved_reply(std::string_view request_id, std::string_view token) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("requestId");
  w.string(request_id);
  w.key("status");
  w.string("approved");
  w.key("token");
  w.string(token);
  w.end_object();
  return http::json_reply(200, std::move(out));
}

// Sent with 200 because the request still stands. The wait ends here when there was nothing to
// wait on, when the time limit passed, and when no decision could be received.
Response pending_reply(std::string_view request_id, std::string_view expires_at) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("expiresAt");
  w.string(expires_at);
  w.key("requestId");
  w.string(request_id);
  w.key("status");
  w.string("pending");
  w.end_object();
  return http::json_reply(200, std::move(out));
}

// Completes a key that is already written, so it must put down a value in both cases; leaving an
// empty one out would break the object.
void optional_i64(json::Writer& w, const std::optional<std::int64_t>& v) {
  if (v)
    w.signed_number(*v);
  else
    w.null();
}

// A string member of at least one byte of a JSON object body; none otherwise.
std::optional<std::string> text_member(const json::Value& body, const char* key) {
  // The body may be any JSON value, such as an array or a number, so its type is settled before a
  // member is looked up.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// Malformed JSON becomes none, which the callers answer with the same 400 as a missing member.
std::optional<json::Value> parse_body(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Needs no token, so it shows only the number of paired devices and not who they are. Without TLS
// the two certificate members are empty strings, while a missing window expiry is null.
Response info(const http::AppState& state) {
  auto& pairing = *state.pairing;
  auto window = pairing.window_state();
  auto server_id = pairing.server_id();
  auto paired = pairing.devices().size();
  const auto& facts = *state.info;
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("controller");
  w.string(facts.controller);
  w.key("name");
  w.string(facts.name);
  w.key("pairedCount");
  w.unsigned_number(paired);
  w.key("pairingAtBoot");
  w.boolean(facts.pairing_at_boot);
  w.key("pairingOpen");
  w.boolean(window.open);
  w.key("pairingWindowExpiresAt");
  // An expiry is shown only while the window is open, even if the state still holds one.
  if (window.open && window.expires_at)
    w.string(timefmt::iso(*window.expires_at));
  else
    w.null();
  w.key("platform");
  w.string(facts.platform);
  w.key("scheme");
  w.string(facts.tls ? "https" : "http");
  w.key("serverId");
  w.string(server_id);
  w.key("tlsExpiresAt");
  // The factor brings the certificate's expiry to the unit that the window's expiry above already
  // has: 1700000000 becomes 1700000000000.
  w.string(facts.tls ? timefmt::iso(facts.tls->expires_at * 1000) : std::string());
  w.key("tlsFingerprint");
  w.string(facts.tls ? "sha256:" + facts.tls->fingerprint : std::string());
  w.key("version");
  w.string(facts.version);
  w.end_object();
  return http::json_reply(200, std::move(out));
}

// The check uses the address of the TCP peer itself, so no header can change its result.
Response open_window(const http::AppState& state, const Request& request) {
  if (!request.peer.is_loopback()) return error_reply(403, "loopback only");
  // Opening and reading back share one mutate call and one `now`, so the reply describes the
  // window that was just opened and not a later change.
  auto window = state.pairing->mutate([](pairing::PairingState& s, std::int64_t now) {
    s.open_window(std::nullopt, pairing::WindowReason::LocalRequest, s.configured_window_seconds(), now);
    return pairing::window_state_of(s.window(), now);
  });
  LOG_INFO(kPairLog, "pairing window opened via local request");
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("status");
  w.string("ok");
  w.key("window");
  w.begin_object();
  w.key("expiresAt");
  optional_i64(w, window.expires_at);
  w.key("open");
  w.boolean(window.open);
  w.key("remainingSeconds");
  optional_i64(w, window.remaining_seconds);
  w.key("restrictedToFingerprint");
  if (window.bound_fingerprint)
    w.string(*window.bound_fingerprint);
  else
    w.null();
  w.end_object();
  w.end_object();
  return http::json_reply(200, std::move(out));
}

// Takes the state and the request by value: the coroutine is suspended for up to a minute, and its
// frame must own what it uses after that. The service answers in one of three ways: an error, a
// device that is paired at once, or a pending request, which alone leads to the wait.
asio::awaitable<Response> request_pairing(std::shared_ptr<const http::AppState> state, Request request) {
  using namespace asio::experimental::awaitable_operators;
  static constexpr std::string_view kRequired = "deviceName and clientUUID are required";
  auto body = parse_body(request.body);
  std::optional<std::string> name, uuid;
  if (body) {
    name = text_member(*body, "deviceName");
    uuid = text_member(*body, "clientUUID");
  }
  // A body that is not JSON, a missing member and an empty string all end here with the same text.
  if (!name || !uuid) co_return error_reply(400, kRequired);
  const std::string peer = request.peer.ip_text();
  auto& service = *state->pairing;
  auto requested = service.request_pairing(*name, *uuid, std::string_view(peer));
  auto& outcome = requested.outcome;
  // Both kinds of overload give 429 and differ only in their text; every other error is answered
  // as a bad request.
  if (!outcome) {
    using Kind = pairing::PairingError::Kind;
    if (outcome.error().kind == Kind::RateLimited) co_return error_reply(429, "rate limit exceeded");
    if (outcome.error().kind == Kind::Busy) co_return error_reply(429, pairing::kBusyText);
    co_return error_reply(400, kRequired);
  }
  // The token is already there, so the client gets it without waiting for a decision.
  if (auto* paired = std::get_if<pairing::Paired>(&*outcome)) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("deviceId");
    w.string(paired->device_id);
    w.key("status");
    w.string("paired");
    w.key("token");
    w.string(paired->token);
    w.end_object();
    co_return http::json_reply(200, std::move(out));
  }
  auto pending = std::get<pairing::Pending>(std::move(*outcome));
  // Refers into `pending`, which stays in the coroutine frame to the end, so the id remains valid
  // across the wait.
  const std::string& id = pending.request_id;
  // Registered with the request itself: a newer request that supersedes
  // this one right away still tells this wait so.
  auto waiting = std::move(requested.decision);
  // Without a receiver no decision can reach this call, so the client is sent to the status route
  // at once.
  if (!waiting) co_return pending_reply(id, pending.expires_at);

  // No lock is held while waiting; the decision, the time limit or the
  // client's going away wakes us. A wait that ends with its client leaves the
  // request as it is: an approved token stays for the status route.
  std::optional<std::expected<pairing::Resolution, rt::oneshot::RecvError>> decision;
  {
    auto limit = rt::sleep_for(kWaitLimit);
    auto receive = waiting->recv();
    // The presence is owned by `request` in this frame, so it outlives the wait on it. Without
    // one, only the decision and the time limit can end the wait.
    if (request.presence) {
      auto gone = request.presence->gone();
      auto first = std::move(receive) || std::move(limit);
      // The operator takes the first operand to finish and cancels the others. It also flattens
      // the nested result: index 0 is the decision, 1 the time limit and 2 the client's departure.
      auto got = co_await (std::move(first) || std::move(gone));
      if (got.index() == 2) {
        LOG_DEBUG(kPairLog, "the pairing wait of {} ended: its client went away", id);
        co_return pending_reply(id, pending.expires_at);
      }
      // At index 1 the time ran out; `decision` then stays empty and the code falls through to the
      // pending reply.
      if (got.index() == 0) decision.emplace(std::move(std::get<0>(got)));
    } else {
      auto got = co_await (std::move(receive) || std::move(limit));
      if (got.index() == 0) decision.emplace(std::move(std::get<0>(got)));
    }
  }
  if (decision) {
    auto& received = *decision;
    // A receive error means that no resolution came, which is not a denial; it also falls through
    // to the pending reply.
    if (received) {
      using Kind = pairing::Resolution::Kind;
      switch (received->kind) {
        case Kind::Approved:
          // Reported before the reply is returned. The path for a departed client skips this,
          // which is what keeps its token available.
          service.mutate([&](pairing::PairingState& s, std::int64_t) { s.token_collected(id); });
          co_return approved_reply(id, received->token);
        case Kind::Denied: co_return status_reply(403, id, "denied");
        case Kind::Expired: co_return status_reply(410, id, "expired");
        case Kind::Superseded: co_return status_reply(409, id, "superseded");
      }
    }
  }
  co_return pending_reply(id, pending.expires_at);
}

// Reads the query itself because parse_form refuses any repeated name, while here only a second
// requestId counts. "a=1&a=2&requestId=x" is accepted.
Response request_status(const http::AppState& state, const Request& request) {
  std::optional<std::string> id;
  std::string_view query = request.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (http::percent_decode(piece.substr(0, eq), true) != "requestId") continue;
    // Tests whether the field was seen, not whether it had a value, so "requestId&requestId=x" is
    // refused as well.
    if (id) return http::reply(400, "text/plain; charset=utf-8", "Failed to deserialize query string: duplicate field `requestId`");
    id = eq == std::string_view::npos ? std::string() : http::percent_decode(piece.substr(eq + 1), true);
  }
  // "requestId" and "requestId=" both leave an empty id and are treated like a missing one.
  if (!id || id->empty()) return error_reply(400, "requestId is required");
  auto& service = *state.pairing;
  auto status = service.request_status(*id);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("status");
  using Kind = pairing::RequestStatus::Kind;
  // The token is handed out and reported as collected in the same branch, so an answer without a
  // token never marks it.
  if (status.kind == Kind::approved && status.token) {
    w.string("approved");
    w.key("token");
    w.string(*status.token);
    service.mutate([&](pairing::PairingState& s, std::int64_t) { s.token_collected(*id); });
  } else if (status.kind == Kind::approved) {
    // Approved but with no token to give: the client is told to keep waiting, since "approved"
    // promises a token.
    w.string("waiting");
  } else {
    w.string(pairing::status_text(status.kind));
  }
  w.end_object();
  return http::json_reply(200, std::move(out));
}

// A request that is no longer waiting is shown as null, just like none at all. The object is
// joined by hand because pending_payload returns finished JSON text.
Response pending(const http::AppState& state) {
  auto request = state.pairing->pending();
  std::string out = "{\"request\":";
  if (request && request->status == state::PendingStatus::waiting)
    out += pending_payload(*request);
  else
    out += "null";
  out += "}";
  return http::json_reply(200, std::move(out));
}

// Shared by both decisions; `verb` only words the conflict text. Kinds that a decision is not
// expected to give end as 500.
Response approval_error(const pairing::PairingError& error, std::string_view verb) {
  using Kind = pairing::PairingError::Kind;
  switch (error.kind) {
    case Kind::ApproverNotPaired: return error_reply(403, "approver not paired");
    case Kind::NoMatchingRequest: return error_reply(404, "no matching pending request");
    case Kind::NotWaiting:
      return error_reply(409, fmt::format("cannot {} request in status {}", verb, state::status_word(error.status)));
    default: return error_reply(500, "internal error");
  }
}

Response decide(const http::AppState& state, const Request& request, bool approve) {
  auto body = parse_body(request.body);
  auto id = body ? text_member(*body, "requestId") : std::nullopt;
  if (!id) return error_reply(400, "requestId is required");
  // The optional is read without a test, so this function may only be reached through routes whose
  // token check has filled `caller`.
  const std::string& approver = request.caller->device.device_id;
  if (approve) {
    // The result is the id of the approved device. The token is not part of this reply; it goes to
    // the device that asked.
    auto result = state.pairing->mutate(
        [&](pairing::PairingState& s, std::int64_t now) { return s.approve(*id, approver, now); });
    if (!result) return approval_error(result.error(), "approve");
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("deviceId");
    w.string(*result);
    w.key("status");
    w.string("approved");
    w.end_object();
    return http::json_reply(200, std::move(out));
  }
  auto result =
      state.pairing->mutate([&](pairing::PairingState& s, std::int64_t now) { return s.deny(*id, approver, now); });
  if (!result) return approval_error(result.error(), "deny");
  return http::json_reply(200, "{\"status\":\"denied\"}");
}

}  // namespace

// `is_self` depends on who is asking, so the text must be built for each caller and not shared
// between them.
std::string device_payload(const state::Device& device, std::string_view caller_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("device_id");
  w.string(device.device_id);
  w.key("device_name");
  w.string(device.device_name);
  w.key("fingerprint");
  w.string(device.fingerprint);
  w.key("is_self");
  w.boolean(device.device_id == caller_id);
  w.key("issued_at");
  w.string(device.issued_at);
  w.end_object();
  return out;
}

std::string pending_payload(const state::PendingRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("created_at");
  w.string(request.created_at);
  w.key("device_name");
  w.string(request.device_name);
  w.key("expires_at");
  w.string(request.expires_at);
  w.key("fingerprint");
  w.string(request.fingerprint);
  w.key("request_id");
  w.string(request.request_id);
  w.end_object();
  return out;
}

// Each handler holds its own share of the state, which therefore lives as long as the routes do.
// Captures stay in the handler object and are not copied into a coroutine frame, so that object
// must outlive its running calls.
http::Router routes(std::shared_ptr<const http::AppState> state) {
  using http::Access;
  using http::RouteOptions;
  const RouteOptions token{Access::token};
  const RouteOptions open{Access::open, http::kOpenBodyLimit};
  http::Router group;
  group.route("POST", "/window/open", [state](Request r) -> asio::awaitable<Response> {
    co_return open_window(*state, r);
  }, open);
  // Differs from the other open routes only in watching the client, which is what the long wait
  // needs to end early.
  RouteOptions waits = open;
  waits.watches_client = true;
  group.route("POST", "/request", [state](Request r) -> asio::awaitable<Response> {
    co_return co_await request_pairing(state, std::move(r));
  }, waits);
  group.route("GET", "/info", [state](Request) -> asio::awaitable<Response> { co_return info(*state); }, open);
  // This GET can change state: handing out an approved token also marks it as collected.
  group.route("GET", "/status", [state](Request r) -> asio::awaitable<Response> {
    co_return request_status(*state, r);
  }, RouteOptions{Access::open, http::kOpenBodyLimit, http::HeadPolicy::checks});
  group.route("GET", "/pending", [state](Request) -> asio::awaitable<Response> { co_return pending(*state); }, token);
  // Both decisions need the token option, because decide reads the caller that its check sets.
  group.route("POST", "/approve", [state](Request r) -> asio::awaitable<Response> {
    co_return decide(*state, r, true);
  }, token);
  group.route("POST", "/deny", [state](Request r) -> asio::awaitable<Response> {
    co_return decide(*state, r, false);
  }, token);
  return group;
}

}  // namespace pair
