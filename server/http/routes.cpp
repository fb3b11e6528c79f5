/*
 * Assembles the route table from a fixed core, health and pairing plus updates when an updater
 * exists, and then either the native machine's routes or a driver fallback. The handlers and route
 * groups share one immutable AppState through a shared_ptr, so it lives as long as any of them.
 * One token check serves both the table's protected routes and the native fallback.
 */
#include "server/http/routes.hpp"

#include <memory>

#include "server/http/health.hpp"
#include "server/http/pair.hpp"
#include "server/pairing/auth.hpp"
#include "server/http/device_routes.hpp"
#include "server/http/update.hpp"
#include "server/pairing/service.hpp"

namespace http {

namespace {

// The slash keeps "/apix" outside while "/api" and "/api/x" are inside.
bool under_api(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

}  // namespace

TokenCheck token_check(std::shared_ptr<pairing::PairingService> pairing) {
  return [pairing](const Headers& headers) -> std::optional<Authenticated> {
    std::vector<auth::HeaderLine> lines;
    lines.reserve(headers.fields().size());
    for (const auto& f : headers.fields()) lines.push_back({f.name, f.value});
    auto token = auth::request_token(lines);
    // Without a pairing service every token is refused, so protected routes stay closed.
    if (!token || !pairing) return std::nullopt;
    auto device = pairing->authenticate(*token);
    if (!device) return std::nullopt;
    return Authenticated{std::move(*device)};
  };
}

Router router(AppState state, std::optional<SocketIoSlot> native, const Router& native_routes,
              std::optional<FallbackSlot> driver) {
  // Must come before the next line, which moves state away.
  auto check = token_check(state.pairing);
  auto shared = std::make_shared<const AppState>(std::move(state));
  Router table(check);

  auto health_handler = [shared](Request) -> boost::asio::awaitable<Response> { co_return health(*shared); };
  const RouteOptions open{Access::open, kOpenBodyLimit};
  table.route("GET", "/api/health", health_handler, open);
  // Both groups share one prefix, so they must not repeat a method and path: nest throws on a
  // duplicate.
  table.nest("/api/pair", pair::routes(shared));
  table.nest("/api/pair", pair::device_routes(shared));
  // The core answers the update routes itself in both machine modes.
  if (shared->updater) table.nest("/api/update", update::routes(shared));

  if (native) {
    table.merge(native_routes);
    auto root_handler = [shared](Request) -> boost::asio::awaitable<Response> { co_return root(*shared); };
    table.route("GET", "/", root_handler, open);
    // An unknown path under /api never tells an unauthenticated client
    // whether it exists.
    table.fallback([check](const Request& request) {
      // With no valid token "/api/nope" gives 401, with one 404; "/nope" gives 404 either way.
      if (under_api(request.path) && !(check && check(request.headers))) return unauthorized();
      return empty_reply(404);
    });
    if (native->request || native->upgrade) table.socket_io(std::move(*native));
  } else if (driver) {
    // Reached only without native, which wins when both are given.
    table.fallback(std::move(*driver));
  }
  return table;
}

}  // namespace http
