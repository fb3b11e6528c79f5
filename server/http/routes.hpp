#pragma once
// The server's one route table.

#include <optional>

#include "server/http/router.hpp"
#include "server/http/state.hpp"

namespace http {

// Builds the table over the shared state. `native` is present in native
// machine mode: it carries the socket.io endpoint (the hand-off of every path
// under "/socket.io"), and with it come the root route and the fallback that
// checks tokens under "/api". The table never fails: every refusal is a reply.
Router router(AppState state, TokenCheck check, std::optional<SocketIoSlot> native);

}  // namespace http
