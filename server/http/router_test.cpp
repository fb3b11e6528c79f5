// The route table decides from the head alone: method, then token, then body
// limit; the most specific pattern wins; HEAD follows GET.

#include "server/http/router.hpp"

#include <gtest/gtest.h>

#include "server/http/peer.hpp"

namespace http {
namespace http_router_test {

// The lambda captures its own copy of text, so the handler stays usable after named() returns. The
// tests here look only at what route_head decides and never run a handler, so this text is not
// compared anywhere.
Handler named(std::string text) {
  return [text](Request r) -> boost::asio::awaitable<Response> {
    co_return reply(200, "text/plain", text + " " + std::string(r.param("id")));
  };
}

// A token check that admits "good" only.
std::optional<Authenticated> check(const Headers& h) {
  // The test adds this header as "authorization", so a match here also depends on the lookup
  // ignoring case.
  auto v = h.get("Authorization");
  if (v && *v == "Bearer good") {
    Authenticated a;
    a.device.device_id = "dev-1";
    return a;
  }
  return std::nullopt;
}

// Registration order shows in one expectation: PATCH precedes DELETE on "/api/pair/devices/{id}",
// and the 405 row for that path expects "PATCH, DELETE" as the exact text.
Router table() {
  Router r(check);
  const RouteOptions token{Access::token};
  r.route("GET", "/api/health", named("health"));
  r.route("DELETE", "/api/pair/devices/me", named("forget me"), token);
  r.route("PATCH", "/api/pair/devices/{id}", named("rename"), token);
  r.route("DELETE", "/api/pair/devices/{id}", named("revoke"), token);
  // The limit of 10 differs from kDefaultBodyLimit, so the upload row proves that the dispatch
  // carries the route's own limit.
  r.route("POST", "/api/upload", named("upload"), RouteOptions{Access::token, 10, HeadPolicy::run});
  r.route("GET", "/api/work", named("work"), RouteOptions{Access::token, kDefaultBodyLimit, HeadPolicy::checks});
  // This fallback looks at the path alone, never at the token, which is why "/api/pair/devices/"
  // expects 401 even in a row that sends a good token.
  r.fallback([](const Request& q) { return q.path.starts_with("/api") ? unauthorized() : empty_reply(404); });
  return r;
}

// One request and its expected outcome. A status of 0 selects the Dispatch checks, where params
// and limit are compared; any other value selects the Answer checks, where allow is read for a 405
// only.
struct Case {
  const char* method;
  const char* path;
  bool token;
  int status;         // of an answer from the head; 0 when the route runs
  const char* allow;  // expected Allow header of a 405
  const char* params; // expected "id" parameter when the route runs
  std::size_t limit = kDefaultBodyLimit;
};

TEST(Router, DecidesFromTheHead) {
  const Case cases[] = {
      {"GET", "/api/health", false, 0, "", ""},
      {"HEAD", "/api/health", false, 0, "", ""},
      {"POST", "/api/health", false, 405, "GET, HEAD", ""},
      // The method check comes before the token check.
      {"POST", "/api/health", true, 405, "GET, HEAD", ""},
      // A literal segment wins: PATCH on "me" is not a rename of a device "me".
      {"PATCH", "/api/pair/devices/me", true, 405, "DELETE", ""},
      {"PATCH", "/api/pair/devices/me", false, 405, "DELETE", ""},
      {"DELETE", "/api/pair/devices/me", false, 401, "", ""},
      {"DELETE", "/api/pair/devices/me", true, 0, "", ""},
      {"PATCH", "/api/pair/devices/ab%20c", true, 0, "", "ab c"},
      {"PUT", "/api/pair/devices/x", true, 405, "PATCH, DELETE", ""},
      {"POST", "/api/upload", true, 0, "", "", 10},
      {"POST", "/api/upload", false, 401, "", ""},
      // HEAD that must not start work: checks only.
      {"HEAD", "/api/work", true, 200, "", ""},
      {"HEAD", "/api/work", false, 401, "", ""},
      {"GET", "/api/work", true, 0, "", ""},
      // Unmatched paths, a trailing slash included, reach the fallback.
      {"GET", "/api/health/", false, 401, "", ""},
      {"GET", "/api/pair/devices/", true, 401, "", ""},
      {"GET", "/favicon.ico", false, 404, "", ""},
  };
  Router r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.token ? " with token" : ""));
    Request q;
    q.method = c.method;
    q.path = c.path;
    if (c.token) q.headers.add("authorization", "Bearer good");
    // route_head also writes into q: the path parameters and the caller are read back from the
    // request below, not from the outcome.
    auto outcome = r.route_head(q);
    if (c.status) {
      auto* answer = std::get_if<Router::Answer>(&outcome);
      // ASSERT ends the whole test here, before the null pointer could be dereferenced; the
      // remaining rows are then not tried.
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(answer->response.status, c.status);
      if (c.status == 405) {
        EXPECT_EQ(answer->response.headers.get("Allow").value_or(""), c.allow);
      }
      if (c.status == 401) {
        EXPECT_EQ(answer->response.body, "Unauthorized");
      }
    } else {
      auto* dispatch = std::get_if<Router::Dispatch>(&outcome);
      ASSERT_NE(dispatch, nullptr);
      EXPECT_EQ(dispatch->body_limit, c.limit);
      // The parameter arrives decoded: "ab%20c" in the path gives "ab c". Routes without an {id}
      // segment expect an empty value.
      EXPECT_EQ(q.param("id"), c.params);
      // Each row that sends a token and expects a dispatch names an Access::token route, so the
      // device found by check() must have reached the request.
      if (c.token) {
        ASSERT_TRUE(q.caller);
        EXPECT_EQ(q.caller->device.device_id, "dev-1");
      }
    }
  }
}

TEST(Router, SocketIoPathsGoToTheSlot) {
  Router r = table();
  SocketIoSlot slot;
  slot.request = named("polling");
  slot.body_limit = 123;
  slot.upgrade = [](std::shared_ptr<Upgrade>) -> boost::asio::awaitable<void> { co_return; };
  r.socket_io(slot);
  for (const char* path : {"/socket.io", "/socket.io/", "/socket.io/x"}) {
    Request q;
    q.method = "GET";
    q.path = path;
    // The second argument picks the half of the slot: false gives a Dispatch with the slot's body
    // limit, true gives a HandOff. Neither request carries a token, so the table's token check
    // does not apply to these paths.
    auto polling = r.route_head(q, false);
    ASSERT_TRUE(std::holds_alternative<Router::Dispatch>(polling)) << path;
    EXPECT_EQ(std::get<Router::Dispatch>(polling).body_limit, 123u);
    EXPECT_TRUE(std::holds_alternative<Router::HandOff>(r.route_head(q, true))) << path;
  }
  // "/socket.iox" shares the prefix but not the whole segment, so the slot must leave it alone. It
  // reaches the fallback, which gives 404 because the path is not under "/api".
  Request other;
  other.method = "GET";
  other.path = "/socket.iox";
  auto outcome = r.route_head(other, true);
  ASSERT_TRUE(std::holds_alternative<Router::Answer>(outcome));
  EXPECT_EQ(std::get<Router::Answer>(outcome).response.status, 404);
}

TEST(Router, NestedGroupsKeepTheirOptions) {
  // The group is built without a token check. Its route keeps Access::token when nested, so the
  // outer table refuses the request that has no token.
  Router group;
  group.route("GET", "/pending", named("pending"), RouteOptions{Access::token});
  Router r(check);
  r.nest("/api/pair", group);
  Request q;
  q.method = "GET";
  q.path = "/api/pair/pending";
  auto outcome = r.route_head(q);
  ASSERT_TRUE(std::holds_alternative<Router::Answer>(outcome));
  EXPECT_EQ(std::get<Router::Answer>(outcome).response.status, 401);
  // Nesting the group again would register GET "/api/pair/pending" twice, and a repeated route
  // throws instead of replacing the first.
  EXPECT_THROW(r.nest("/api/pair", group), std::logic_error);
}

// Loopback covers all of 127.x.x.x, and an IPv4-mapped address is judged by the IPv4 address
// inside it, though its text keeps the mapped form. IPv6 texts gain brackets once a port follows.
TEST(PeerAddress, LoopbackAndTexts) {
  struct {
    const char* ip;
    bool loopback;
    const char* text;
    const char* socket;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", "127.0.0.1:8000"},
      {"127.1.2.3", true, "127.1.2.3", "127.1.2.3:8000"},
      {"::1", true, "::1", "[::1]:8000"},
      {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8000"},
      {"::ffff:10.0.0.1", false, "::ffff:10.0.0.1", "[::ffff:10.0.0.1]:8000"},
      {"192.168.1.20", false, "192.168.1.20", "192.168.1.20:8000"},
      {"128.0.0.1", false, "128.0.0.1", "128.0.0.1:8000"},
      {"fe80::1", false, "fe80::1", "[fe80::1]:8000"},
  };
  for (const auto& c : cases) {
    PeerAddress p;
    ASSERT_TRUE(PeerAddress::parse(c.ip, 8000, p)) << c.ip;
    EXPECT_EQ(p.is_loopback(), c.loopback) << c.ip;
    EXPECT_EQ(p.ip_text(), c.text);
    EXPECT_EQ(p.to_string(), c.socket);
  }
}

TEST(Message, PercentDecodingAndForms) {
  // The flag turns "+" into a space. Malformed escapes stay as they are: "%zz" has no hex digits
  // and "%4" is cut short.
  EXPECT_EQ(percent_decode("a%20b+c%zz%4", true), "a b c%zz%4");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  // The empty piece between the two "&" is skipped, leaving a, b and c; a name without "=" still
  // counts as a field.
  auto form = parse_form("a=1&&b=x+y&c");
  ASSERT_TRUE(form);
  ASSERT_EQ(form->size(), 3u);
  EXPECT_EQ((*form)[1].second, "x y");
  EXPECT_EQ((*form)[2].first, "c");
  // A repeated name makes the whole form fail rather than letting one value win.
  EXPECT_FALSE(parse_form("a=1&a=2"));
}

}  // namespace http_router_test
}  // namespace http
