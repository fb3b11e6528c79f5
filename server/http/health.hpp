#pragma once
// The health reply and the root text.

#include <chrono>
#include <string>

#include "server/http/message.hpp"
#include "server/http/state.hpp"

namespace http {

// The app protocol spoken by this server and the oldest one it still serves.
inline constexpr int kProtocolVersion = 7;
inline constexpr int kProtocolMinClient = 7;

// The health object, keys in byte order: driver, protocol, startedAt, status,
// uptime, version. Takes no lock of machine, pairing or job state.
std::string health_json(const AppState& state, std::chrono::steady_clock::time_point now);
Response health(const AppState& state);

// "vantrel-server v{version} — OK" as text/plain.
Response root(const AppState& state);

}  // namespace http
