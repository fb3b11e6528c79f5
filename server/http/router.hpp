#pragma once
// The route table: paths, the methods each answers, who may call it, how large
// a body it reads, and the handler. Routing happens on the request head alone:
// the method check, then the token check, then the body limit are all decided
// before a byte of the body is read, so a refused request never costs its body.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.hpp"

namespace http {

struct Upgrade;  // server/http/upgrade.hpp

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(std::shared_ptr<Upgrade>)>;

// Finds and checks the device token of a request head; none refuses it.
using TokenCheck = std::function<std::optional<Authenticated>(const Headers&)>;

enum class Access {
  open,   // no check (loopback-only handlers check the peer themselves)
  token,  // the device token must be valid; 401 "Unauthorized" otherwise
};

// What HEAD on a GET route does.
enum class HeadPolicy {
  run,     // the GET handler runs and its reply goes out without its body
  checks,  // only the method and token checks run: 200 with no body, and no work is started
};

struct RouteOptions {
  Access access = Access::open;
  std::size_t body_limit = kDefaultBodyLimit;
  HeadPolicy head = HeadPolicy::run;
  // The handler reads the body itself from `Request::stream`, as it arrives;
  // `body_limit` is then not applied (the handler sets its own), nor is
  // "100 Continue" sent before the handler first reads.
  bool streamed = false;
  // The handler waits long for something else: the connection tells it
  // through `Request::presence` when the client goes away meanwhile. Over
  // HTTP/1.1 the connection is read while the handler runs, and closes after
  // the reply.
  bool watches_client = false;
};

// The hand-off point of the socket.io endpoint: every request whose path is
// "/socket.io" or begins with "/socket.io/" goes here and to no route. Plain
// requests (long polling) go to `request` with their body read up to
// `body_limit`; requests that ask for a protocol upgrade (WebSocket) over
// HTTP/1.1 go to `upgrade`, which then owns the connection. Both check tokens
// themselves.
struct SocketIoSlot {
  Handler request;
  UpgradeHandler upgrade;
  std::size_t body_limit = kDefaultBodyLimit;
  // When set, the limit of each request, from its head: a socket.io session
  // that has not joined may send far less than one that has.
  std::function<std::size_t(const Request&)> body_limit_for;
};

// The answer to every request that no route matches, when that answer needs
// more than the head: `request` runs as a streamed route that watches its
// client (it reads the body itself, as it arrives); over HTTP/1.1 a request
// that asks for a protocol upgrade goes to `upgrade`, which then owns the
// connection. Both check tokens themselves.
struct FallbackSlot {
  Handler request;
  UpgradeHandler upgrade;
};

class Router {
 public:
  // The reply is known from the head alone.
  struct Answer {
    Response response;
  };
  // Read the body (at most `body_limit` bytes), then run `handler`.
  struct Dispatch {
    Handler handler;
    std::size_t body_limit;
    bool streamed = false;
    bool watches_client = false;
  };
  // Hand the connection to an upgrade handler (the socket.io slot's, or the
  // fallback's).
  struct HandOff {
    const UpgradeHandler* to = nullptr;
  };
  using Outcome = std::variant<Answer, Dispatch, HandOff>;

  explicit Router(TokenCheck check = {});

  // Adds a route. `pattern` segments in braces match one segment and become
  // path parameters. A GET route also answers HEAD.
  Router& route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // Adds every route of `group` with `prefix` in front of its pattern.
  Router& nest(std::string_view prefix, const Router& group);
  Router& merge(const Router& group) { return nest("", group); }
  // Answers every path that no route matches (any method), from the head
  // alone: the body of such a request is never read.
  Router& fallback(std::function<Response(const Request&)> answer);
  // The same with a handler that reads the body and may take the connection
  // over; it replaces an answer given by head alone.
  Router& fallback(FallbackSlot slot);
  Router& socket_io(SocketIoSlot slot);

  // Routes a request head: fills `params` and `caller`, or answers at once
  // (405 with Allow, 401, 404). `upgrade` tells whether the head asks for a
  // protocol upgrade that the connection could hand over.
  Outcome route_head(Request& request, bool upgrade = false) const;

  const SocketIoSlot* socket_io_slot() const { return socket_io_ ? &*socket_io_ : nullptr; }
  // Runs the token check on a head (for handlers that check by themselves).
  std::optional<Authenticated> check_token(const Headers& headers) const;

 private:
  struct Method {
    std::string name;
    Handler handler;
    RouteOptions options;
  };
  struct Entry {
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<Method> methods;
  };

  const Entry* find(std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const;

  TokenCheck check_;
  std::vector<Entry> entries_;
  std::function<Response(const Request&)> fallback_;
  std::optional<FallbackSlot> fallback_slot_;
  std::optional<SocketIoSlot> socket_io_;
};

// True for "/socket.io" and every path below it.
bool is_socket_io_path(std::string_view path);

}  // namespace http
