/*
 * Builds a route table and decides from a request's head what happens to the request. Patterns are
 * cut into segments when added; a request path is cut the same way, the closest pattern is chosen,
 * then the method, then the token is checked. The socket.io slot comes before the table, and a
 * fallback is used only when no pattern matches. The outcome is a finished reply, a handler still
 * to be run, or an upgrade handler that gets the connection.
 */
#include "server/http/router.hpp"

#include <array>
#include <stdexcept>

namespace http {

namespace {

std::vector<std::string> split_path(std::string_view path) {
  // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}.
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// The character after the base must be a slash if there is one: "/socket.io/x" is true,
// "/socket.iox" is not.
bool is_socket_io_path(std::string_view path) {
  constexpr std::string_view base = "/socket.io";
  return path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/');
}

Router::Router(TokenCheck check) : check_(std::move(check)) {}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  Entry* entry = nullptr;
  // Entries are shared by exact pattern text, so "/a/{x}" and "/a/{y}" stay two entries; between
  // such equals find() keeps the one added first.
  for (auto& e : entries_)
    if (e.pattern == pattern) entry = &e;
  if (!entry) {
    entries_.push_back(Entry{std::string(pattern), split_path(pattern), {}});
    entry = &entries_.back();
  }
  for (const auto& m : entry->methods)
    if (m.name == method) throw std::logic_error("route added twice: " + std::string(method) + " " + std::string(pattern));
  entry->methods.push_back(Method{std::string(method), std::move(handler), options});
  return *this;
}

Router& Router::nest(std::string_view prefix, const Router& group) {
  // Only routes are copied: the group's token check, fallbacks and socket.io slot stay behind.
  // Prefix and pattern are joined as text, so "/api/" with "/x" would give an empty segment
  // between them.
  for (const auto& e : group.entries_)
    for (const auto& m : e.methods) route(m.name, std::string(prefix) + e.pattern, m.handler, m.options);
  return *this;
}

Router& Router::fallback(std::function<Response(const Request&)> answer) {
  fallback_ = std::move(answer);
  return *this;
}

Router& Router::fallback(FallbackSlot slot) {
  fallback_slot_ = std::move(slot);
  return *this;
}

Router& Router::socket_io(SocketIoSlot slot) {
  socket_io_ = std::move(slot);
  return *this;
}

std::optional<Authenticated> Router::check_token(const Headers& headers) const {
  // Without a configured check there is no caller, so routes with Access::token answer
  // unauthorized.
  if (!check_) return std::nullopt;
  return check_(headers);
}

namespace {

// The segments of a request path as views into it, as `split_path` cuts
// them, without an allocation; false when it has more than the view holds.
struct PathView {
  static constexpr std::size_t kMax = 16;
  std::array<std::string_view, kMax> parts;
  std::size_t count = 0;

  bool cut(std::string_view path) {
    count = 0;
    if (path.empty() || path.front() != '/') return true;
    path.remove_prefix(1);
    for (;;) {
      // Testing before the write keeps the index in bounds: a 17th segment ends the cut with
      // false.
      if (count == kMax) return false;
      auto slash = path.find('/');
      parts[count++] = path.substr(0, slash);
      if (slash == std::string_view::npos) return true;
      path.remove_prefix(slash + 1);
    }
  }
  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t i) const { return parts[i]; }
};

}  // namespace

const Router::Entry* Router::find(std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  // Paths of more segments than any view holds are cut the slow way; no
  // pattern is that long, so they match nothing either way.
  PathView view;
  std::vector<std::string> long_path;
  if (!view.cut(path)) {
    long_path = split_path(path);
    view.count = 0;
  }
  auto segment_count = long_path.empty() ? view.size() : long_path.size();
  auto segment = [&](std::size_t i) -> std::string_view {
    return long_path.empty() ? view[i] : std::string_view(long_path[i]);
  };
  const Entry* best = nullptr;
  // A literal segment beats a parameter at the first place where two
  // matching patterns differ, so "/devices/me" wins over "/devices/{id}".
  auto better = [](const Entry& a, const Entry& b) {
    // Needs two entries of equal segment count, which the size test in the loop below ensures.
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      bool pa = is_param(a.segments[i]);
      bool pb = is_param(b.segments[i]);
      if (pa != pb) return !pa;
    }
    return false;
  };
  for (const auto& e : entries_) {
    if (e.segments.size() != segment_count) continue;
    bool ok = true;
    for (std::size_t i = 0; i < segment_count && ok; ++i) {
      // A parameter needs some text, so "/devices/" does not match "/devices/{id}". A literal is
      // compared with the path as sent, before any decoding.
      if (is_param(e.segments[i]))
        ok = !segment(i).empty();
      else
        ok = e.segments[i] == segment(i);
    }
    if (ok && (!best || better(e, *best))) best = &e;
  }
  if (best) {
    // Values are decoded after the cut, so an encoded slash cannot split a segment. Without a
    // match params stays as it was.
    params.clear();
    for (std::size_t i = 0; i < segment_count; ++i)
      if (is_param(best->segments[i]))
        params.emplace_back(best->segments[i].substr(1, best->segments[i].size() - 2),
                            percent_decode(segment(i), false));
  }
  return best;
}

Router::Outcome Router::route_head(Request& request, bool upgrade) const {
  // An upgrade without an upgrade handler falls to the plain one; without that, the path goes on
  // to the route table.
  if (socket_io_ && is_socket_io_path(request.path)) {
    if (upgrade && socket_io_->upgrade) return HandOff{&socket_io_->upgrade};
    if (socket_io_->request) {
      auto limit = socket_io_->body_limit_for ? socket_io_->body_limit_for(request) : socket_io_->body_limit;
      return Dispatch{socket_io_->request, limit};
    }
  }
  const Entry* entry = find(request.path, request.params);
  const Method* chosen = nullptr;
  if (entry) {
    const bool head = request.method == "HEAD";
    // For HEAD, a GET route is only a provisional choice: the loop goes on in case a HEAD route
    // was added later.
    for (const auto& m : entry->methods) {
      if (m.name == request.method || (head && m.name == "GET")) {
        chosen = &m;
        if (m.name == request.method) break;  // an explicit HEAD route wins over GET
      }
    }
    // The path matched, so neither a fallback nor a less specific pattern is tried. GET and PUT
    // routes give "GET, HEAD, PUT".
    if (!chosen) {
      std::string allow;
      for (const auto& m : entry->methods) {
        if (!allow.empty()) allow += ", ";
        allow += m.name;
        if (m.name == "GET") allow += ", HEAD";
      }
      Response r = empty_reply(405);
      r.headers.add("Allow", std::move(allow));
      return Answer{std::move(r)};
    }
  } else if (fallback_slot_) {
    if (upgrade && fallback_slot_->upgrade) return HandOff{&fallback_slot_->upgrade};
    return Dispatch{fallback_slot_->request, 0, true, true};
  } else if (fallback_) {
    return Answer{fallback_(request)};
  } else {
    return Answer{empty_reply(404)};
  }
  if (chosen->options.access == Access::token) {
    request.caller = check_token(request.headers);
    if (!request.caller) return Answer{unauthorized()};
  }
  // Stands after the token check, so HEAD without a valid token is still refused.
  if (request.is_head() && chosen->name == "GET" && chosen->options.head == HeadPolicy::checks)
    return Answer{empty_reply(200)};
  return Dispatch{chosen->handler, chosen->options.body_limit, chosen->options.streamed,
                  chosen->options.watches_client};
}

}  // namespace http
