#pragma once
// The server's one route table.

#include <optional>

#include "server/http/router.hpp"
#include "server/http/state.hpp"

namespace http {

// Builds the table over the shared state. `native` is present in native
// machine mode: it carries the socket.io endpoint (the hand-off of every path
// under "/socket.io"), and with it come the root route and the fallback that
// checks tokens under "/api", and `native_routes`, the native machine's own
// routes. In driver mode `driver` is the fallback: every request that no
// route takes goes to the machine driver. The table never fails: every
// refusal is a reply.
Router router(AppState state, std::optional<SocketIoSlot> native, const Router& native_routes = Router{},
              std::optional<FallbackSlot> driver = std::nullopt);

// The device-token check of every protected route: the request's token
// (Authorization Bearer, else the "auth_token" cookie) verified by the pairing
// service, which also requires the device to be still paired.
TokenCheck token_check(std::shared_ptr<pairing::PairingService> pairing);

}  // namespace http
