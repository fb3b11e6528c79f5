#pragma once
// Requests and replies as the route table sees them, the same for HTTP/1.1
// and HTTP/2. Kept free of Asio and Beast so that every handler can include it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/authenticated.hpp"
#include "server/http/peer.hpp"

namespace http {

class BodySource;      // server/http/body.hpp
class ClientPresence;  // server/http/presence.hpp

// Field names compare without regard to ASCII case; the order received is kept.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of that name, in the order received.
  std::vector<std::string_view> all(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", empty when there is none
  Headers headers;
  PeerAddress peer;
  // The declared length of the body, when the head gave one.
  std::optional<std::uint64_t> content_length;
  // The whole body, read only after the route's checks passed.
  std::string body;
  // Routes that stream their body get this instead of `body`: the body as it
  // arrives, read by the handler itself. Valid until the handler returns.
  std::shared_ptr<BodySource> stream;
  // For routes that watch their client: tells when it has gone away.
  std::shared_ptr<ClientPresence> presence;
  // Set by the token check of routes that require it.
  std::optional<Authenticated> caller;
  // Path parameters of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;

  bool is_head() const { return method == "HEAD"; }
  std::string_view param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body produced while it is sent, in place of `body`. With `length` the
  // reply carries that Content-Length and the connection checks it: a body
  // that turns out longer or shorter is cut off (the HTTP/1.1 connection
  // ends, the HTTP/2 stream is reset) so that no later reply is misframed.
  // Without it HTTP/1.1 sends the body chunked.
  std::shared_ptr<BodySource> stream;
  std::optional<std::uint64_t> length;
};

// A reply with a body and its Content-Type.
Response reply(int status, std::string content_type, std::string body);
// A reply with no body and no Content-Type.
Response empty_reply(int status);
// A compact JSON text as "application/json".
Response json_reply(int status, std::string json_text);

// The body every token refusal carries.
Response unauthorized();

// Percent-decodes a path segment or query piece; "+" becomes a space when
// `plus_is_space`. Invalid escapes are kept as they are.
std::string percent_decode(std::string_view text, bool plus_is_space);

// A query read as application/x-www-form-urlencoded pairs. Fails (none) when a
// name appears twice, which the routes treat as a malformed query.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_form(std::string_view query);

// The largest request body a route reads unless it says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;
// The largest body of a route open to callers without a token: such routes
// take a few short texts at most, and anyone may send to them.
inline constexpr std::size_t kOpenBodyLimit = 4 * 1024;

}  // namespace http
