#pragma once
// The pairing routes, nested under /api/pair, and the JSON shapes they share
// with the device routes and the app events.

#include <memory>
#include <string>
#include <string_view>

#include "server/http/message.hpp"
#include "server/http/router.hpp"
#include "server/http/state.hpp"

namespace pair {

// {"device_id", "device_name", "fingerprint", "is_self", "issued_at"}.
std::string device_payload(const state::Device& device, std::string_view caller_id);
// {"created_at", "device_name", "expires_at", "fingerprint", "request_id"}.
std::string pending_payload(const state::PendingRequest& request);

// {"error": text} with the status: the refusal body of the pairing and device routes.
http::Response error_reply(int status, std::string_view text);

// The routes of the pairing flow, patterns relative to /api/pair.
http::Router routes(std::shared_ptr<const http::AppState> state);

}  // namespace pair
