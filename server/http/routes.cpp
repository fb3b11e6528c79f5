#include "server/http/routes.hpp"

#include <memory>

#include "server/http/health.hpp"

namespace http {

namespace {

bool under_api(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

}  // namespace

Router router(AppState state, TokenCheck check, std::optional<SocketIoSlot> native) {
  auto shared = std::make_shared<const AppState>(std::move(state));
  Router table(check);

  auto health_handler = [shared](Request) -> boost::asio::awaitable<Response> { co_return health(*shared); };
  table.route("GET", "/api/health", health_handler);

  if (native) {
    auto root_handler = [shared](Request) -> boost::asio::awaitable<Response> { co_return root(*shared); };
    table.route("GET", "/", root_handler);
    // An unknown path under /api never tells an unauthenticated client
    // whether it exists.
    table.fallback([check](const Request& request) {
      if (under_api(request.path) && !(check && check(request.headers))) return unauthorized();
      return empty_reply(404);
    });
    if (native->request || native->upgrade) table.socket_io(std::move(*native));
  }
  return table;
}

}  // namespace http
