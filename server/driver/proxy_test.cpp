// The proxy to the machine driver: which requests it refuses before the
// driver is asked, the headers the driver sees, bodies streamed both ways,
// a listener on the port that is not the driver's, an app that goes away,
// and WebSocket-style upgrades joined byte for byte. The driver is a small
// Python server (testdata/proxy_upstream.py) served by the real listener.

#include "server/driver/proxy.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/driver/supervisor.hpp"
#include "server/http/test_server.hpp"
#include "server/pairing/auth.hpp"
#include "server/pairing/service.hpp"
#include "server/process/child.hpp"
#include "server/runtime/testing.hpp"
#include "server/timefmt.hpp"

namespace driver::proxy {
namespace driver_proxy_test {

namespace fs = std::filesystem;
using http::testing::curl;
using http::testing::version_flag;

// Starts from VANTREL_SOURCE_DIR, so the script's path follows the source tree and not the
// directory the test binary sits in.
const std::string kUpstream = std::string(VANTREL_SOURCE_DIR) + "/server/driver/testdata/proxy_upstream.py";
const std::string kPython = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
// A recognisable 64-character key. The tests compare the key header with it to tell the proxy's
// own value from one the app sent along.
const std::string kKey(64, 'a');

// The next line the child writes, waiting at most `limit`.
std::optional<std::string> read_line(int fd, std::chrono::seconds limit) {
  // Bytes are read one at a time so that nothing after the newline is taken from the pipe: the
  // next call finds the following line whole.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to the deadline check even when the child
    // stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // The end of the pipe gives nullopt just as the time limit does, and a line begun but not
    // finished is dropped.
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// A running Python server. Its first line of output is the port it listens on; the pipe stays open
// afterwards because later lines report what the server noticed, such as "closed".
struct Upstream {
  process::Child child;
  process::Fd out;
  std::uint16_t port = 0;

  Upstream() {
    auto spawned = process::Child::spawn(process::Command{kPython, {kUpstream}, {}});
    if (!spawned) throw std::runtime_error(spawned.error().message());
    child = std::move(*spawned);
    out = child.take_stdout();
    // Waiting for the port line also waits for the server to be up, so a test can send requests as
    // soon as the constructor returns.
    auto first = read_line(out.get(), std::chrono::seconds(60));
    if (!first) throw std::runtime_error("the upstream did not start");
    port = static_cast<std::uint16_t>(std::stoi(*first));
  }
};

// The whole chain for one test: the Python upstream, the proxy, the route table and the listener.
// Members go in reverse order of declaration, so the runtime, declared first, outlives everything
// that was built on it.
struct Fixture {
  std::unique_ptr<rt::Runtime> runtime = rt::testing::make_runtime();
  fs::path dir;
  std::shared_ptr<pairing::PairingService> pairing;
  std::string token;        // of the paired device
  std::string stale_token;  // signed well, for a device no longer paired
  // Holds a placeholder channel until the constructor puts in the sender whose receiver the link
  // reads. From then on a test sets the driver's state by sending through it.
  rt::watch::Sender<DriverStatus> status = rt::watch::channel(DriverStatus{}).first;
  std::optional<DriverLink> link;
  std::shared_ptr<Proxy> proxy;
  std::optional<http::testing::Served> served;
  Upstream upstream;

  // An empty `check` leaves the proxy with its default look at the socket table. The upstream is a
  // member, so it is already running when this body starts.
  explicit Fixture(OwnerCheck check = {}, std::string device_name = "Atelier-2 (Mac)") {
    ::signal(SIGPIPE, SIG_IGN);
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps the fixtures of
    // one process apart.
    dir = fs::temp_directory_path() / ("vantrel-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // A directory left by an earlier process that had the same id would otherwise hand its state
    // file to this fixture.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto core = state::CoreState::fresh();
    state::Device d;
    d.device_id = "dev-1";
    d.device_name = device_name;
    d.issued_at = timefmt::iso(0);
    d.fingerprint = "fp";
    core.paired_devices.push_back(d);
    const auto now_s = timefmt::now_ms() / 1000;
    // Both tokens need `core.secret`, so they are signed before `core` is moved into the pairing
    // service. Since dev-2 is not in `paired_devices`, its token has a good signature but no
    // device behind it.
    token = auth::sign(core.secret, "dev-1", device_name, now_s);
    stale_token = auth::sign(core.secret, "dev-2", "Gone", now_s);
    // The pairing service starts on a thread of the runtime.
    auto starting = [](state::CoreState core, fs::path file) -> boost::asio::awaitable<std::shared_ptr<pairing::PairingService>> {
      co_return pairing::PairingService::start(std::move(core), state::StateFile(file), &timefmt::now_ms);
    };
    pairing = runtime->block_on(starting(std::move(core), dir / "vantrel-core.json"));
    auto [status_tx, status_rx] = rt::watch::channel(DriverStatus{});
    status = std::move(status_tx);
    // The job sender and the restart receiver are locals that end with this constructor; the tests
    // steer the proxy through `status` alone.
    auto [job_tx, job_rx] = rt::watch::channel(false);
    auto [restart_tx, restart_rx] = rt::mpsc::channel<RestartReply>(4);
    link.emplace(kKey, status_rx, job_rx, restart_tx);
    proxy = std::make_shared<Proxy>(pairing, *link, false, std::move(check));
    auto table = std::make_shared<http::Router>();
    // A route of the server's own below "/api". It shows that the fallback gets just what the
    // table leaves over: this path answers without a token and while the driver is down.
    table->route("GET", "/api/own", [](http::Request) -> boost::asio::awaitable<http::Response> {
      co_return http::reply(200, "text/plain", "own");
    });
    table->fallback(Proxy::slot(proxy));
    served.emplace(*runtime, table);
  }
  ~Fixture() {
    // The listener goes first, while the proxy, the pairing service and the runtime it uses still
    // exist, and before the directory is removed.
    served.reset();
    fs::remove_all(dir);
  }

  // Reports the real upstream as the driver, with its own port and process id. A new `run` number
  // makes the proxy look again at who owns the port, even when port and process are unchanged.
  void up(State state = State::running, std::uint64_t run = 1) {
    status.send_replace(DriverStatus{state, upstream.port, run, upstream.child.pid()});
  }
  std::string url(std::string_view path) const { return served->url(path); }
};

// The single quotes are for the shell, and the trailing space lets callers append the next
// argument directly.
std::string bearer(const std::string& token) { return "-H 'Authorization: Bearer " + token + "' "; }

// Status code and body.
std::pair<std::string, std::string> get(const std::string& args) {
  // curl writes a newline and the status code after the body. The last newline is therefore the
  // divider, and a body with newlines of its own stays whole: "own\n200" becomes {"200", "own"}.
  auto r = curl("-o - -w '\\n%{http_code}' " + args);
  const auto nl = r.out.rfind('\n');
  // Without a newline the status was not written, so the code stays empty and matches no expected
  // status.
  if (nl == std::string::npos) return {r.out, ""};
  return {r.out.substr(nl + 1), r.out.substr(0, nl)};
}

// Every value of a header in the echo's list.
std::vector<std::string> values(const nlohmann::json& echo, std::string_view name) {
  // The echo lists headers as name and value pairs, so repeated names survive. Comparing with a
  // one-element vector thus proves both the value and that no second copy came through.
  std::vector<std::string> out;
  for (const auto& pair : echo["headers"]) {
    if (http::iequals(pair[0].get<std::string>(), name)) out.push_back(pair[1].get<std::string>());
  }
  return out;
}

TEST(DriverProxyText, TargetsFallIntoTheirClasses) {
  struct Case {
    std::string_view target;
    PathClass kind;
    std::string_view forwarded;
  };
  const Case cases[] = {
      {"/", PathClass::open, "/"},
      {"/?a=1", PathClass::open, "/?a=1"},
      {"/api", PathClass::api, "/api"},
      {"/api/", PathClass::api, "/api/"},
      {"/api/status?x=1", PathClass::api, "/api/status?x=1"},
      {"/socket.io", PathClass::socket, "/socket.io"},
      {"/socket.io/?EIO=4&transport=polling", PathClass::socket, "/socket.io/?EIO=4&transport=polling"},
      {"/apix", PathClass::none, "/apix"},
      {"/API/status", PathClass::none, "/API/status"},
      {"/socketio", PathClass::none, "/socketio"},
      {"/socket.iox", PathClass::none, "/socket.iox"},
      {"*", PathClass::none, ""},
      {"", PathClass::none, ""},
      {"http://h:1", PathClass::open, "/"},
      {"http://h:1?q=2", PathClass::open, "/?q=2"},
      {"http://h:1/api/x?y", PathClass::api, "/api/x?y"},
  };
  for (const auto& c : cases) {
    const auto t = split_target(c.target);
    // The class comes from the path without its query, which is why "/?a=1" still counts as the
    // root.
    EXPECT_EQ(classify(t.path), c.kind) << c.target;
    EXPECT_EQ(t.path_and_query, c.forwarded) << c.target;
  }
}

TEST(DriverProxyText, UpgradeNeedsTheTokenAndTheHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgrade;
  };
  // The token may stand in a list or in a second Connection header, with blanks and tabs around
  // it, and an empty Upgrade value still counts. It must match as a whole: "upgraded" fails, and
  // so does "upgrade" followed by a control byte, which is not trimmed like a blank.
  const Case cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}}, true},
      {{{"connection", "keep-alive"}, {"Connection", " UPGRADE\t"}, {"upgrade", ""}}, true},
      {{{"Connection", "upgrade"}}, false},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, false},
      {{{"Connection", "upgrade\x01"}, {"Upgrade", "websocket"}}, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& [n, v] : c.headers) h.add(n, v);
    EXPECT_EQ(is_upgrade(h), c.upgrade) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(DriverProxyText, HeadersForTheDriver) {
  state::Device device;
  device.device_id = "dev-1";
  // A line break in a device name would start a new header line if it were sent raw. Encoded, CR
  // and LF become %0D%0A and the name stays one value.
  device.device_name = "Bad\r\nX-Injected: 1";
  http::PeerAddress peer;
  ASSERT_TRUE(http::PeerAddress::parse("::ffff:192.168.1.20", 5000, peer));
  http::Headers app;
  app.add("Host", "mac.local:8443");
  // Naming x-trace here makes it a header for this hop, so X-Trace must go although it is not on
  // the fixed hop-by-hop list.
  app.add("Connection", "close, x-trace");
  app.add("X-Trace", "1");
  app.add("Keep-Alive", "timeout=5");
  app.add("TE", "trailers");
  app.add("Transfer-Encoding", "chunked");
  app.add("Proxy-Authorization", "x");
  // Dropped in this call because `upgrade` is false; the WebSocket case below keeps it.
  app.add("Upgrade", "websocket");
  app.add("X-Forwarded-For", "10.0.0.1");
  app.add("x-forwarded-host", "evil");
  app.add("X-Vantrel-Device-Id", "someone-else");
  app.add("x-vantrel-core-key", "guess");
  app.add("X-VANTREL-Anything", "z");
  app.add("Authorization", "Bearer t");
  app.add("Cookie", "a=b");
  // Two values under one name: both must arrive, in the order the app sent them.
  app.add("Accept", "*/*");
  app.add("Accept", "text/plain");
  const auto out = upstream_headers(app, false, &device, kKey, peer, true);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : out.fields()) got.emplace_back(f.name, f.value);
  // The comparison covers order as well: what remains of the app's headers comes first, in its
  // original order, and the proxy's own follow.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "mac.local:8443"},
      {"Authorization", "Bearer t"},
      {"Cookie", "a=b"},
      {"Accept", "*/*"},
      {"Accept", "text/plain"},
      {"x-vantrel-core-key", kKey},
      {"x-vantrel-device-id", "dev-1"},
      {"x-vantrel-device-name", "Bad%0D%0AX%2DInjected%3A%201"},
      {"x-forwarded-for", "::ffff:192.168.1.20"},
      {"x-forwarded-proto", "https"},
  };
  EXPECT_EQ(got, want);

  // An upgrade keeps its Upgrade header and says so in its own Connection;
  // an id with a control byte is not announced, and without a device no
  // identity is.
  http::Headers ws;
  ws.add("Connection", "Upgrade");
  ws.add("Upgrade", "websocket");
  ws.add("Sec-WebSocket-Key", "k");
  device.device_id = "dev\x7f";
  auto up = upstream_headers(ws, true, &device, kKey, http::PeerAddress::v4_address({127, 0, 0, 1}, 1), false);
  EXPECT_EQ(up.get("connection"), "upgrade");
  // The app's Connection header is replaced and not added to, so the driver sees a single value.
  EXPECT_EQ(up.all("connection").size(), 1u);
  EXPECT_EQ(up.get("upgrade"), "websocket");
  EXPECT_EQ(up.get("sec-websocket-key"), "k");
  // The id is left out because of its 0x7F byte, while the name is still sent: encoding makes any
  // name fit for a header.
  EXPECT_FALSE(up.get("x-vantrel-device-id"));
  EXPECT_TRUE(up.get("x-vantrel-device-name"));
  EXPECT_EQ(up.get("x-forwarded-proto"), "http");
  auto anonymous = upstream_headers(ws, true, nullptr, kKey, http::PeerAddress::v4_address({10, 0, 0, 2}, 1), false);
  EXPECT_FALSE(anonymous.get("x-vantrel-device-name"));
  EXPECT_EQ(anonymous.get("x-forwarded-for"), "10.0.0.2");

  http::Headers reply;
  // Ten names go in and eight come out. Upgrade is not one of the eight, so this function leaves
  // it to the caller whether that header stays.
  for (auto name : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE",
                    "Trailer", "Transfer-Encoding", "Content-Type", "Upgrade"})
    reply.add(name, "v");
  strip_hop_by_hop(reply);
  ASSERT_EQ(reply.fields().size(), 2u);
  EXPECT_EQ(reply.fields()[0].name, "Content-Type");
  EXPECT_EQ(reply.fields()[1].name, "Upgrade");
}

TEST(DriverProxyText, NamesAreEncodedAndTheRefusalIsFixed) {
  EXPECT_EQ(percent_encode("Shop iPad"), "Shop%20iPad");
  EXPECT_EQ(percent_encode("Atelier-2 (Mac)"), "Atelier%2D2%20%28Mac%29");
  // Encoding works on bytes and not on characters: the two UTF-8 bytes C3 and A9 of one letter
  // become two escapes.
  EXPECT_EQ(percent_encode("Caf\xC3\xA9"), "Caf%C3%A9");
  EXPECT_EQ(percent_encode("abcXYZ019"), "abcXYZ019");
  // These marks are commonly left alone in URLs, but here anything other than a letter or digit is
  // escaped.
  EXPECT_EQ(percent_encode("._~"), "%2E%5F%7E");
  const auto r = unavailable();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"error":"machine driver unavailable"})");
}

TEST(DriverProxy, RefusesBeforeAskingTheDriver) {
  Fixture f;
  for (bool h2 : {false, true}) {
    const std::string v = std::string(version_flag(h2)) + " ";
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    for (auto state : {State::starting, State::restarting, State::stopped}) {
      // Port and process id are 0, so there is no driver to reach in these states and each reply
      // below is the server's own.
      f.status.send_replace(DriverStatus{state, 0, 1, 0});
      // The checks run in this order: the path class (404), then the token (401), then the
      // driver's state (503). A caller without a token therefore learns nothing about the driver
      // from "/api".
      EXPECT_EQ(get(v + "'" + f.url("/apix") + "'").first, "404");
      EXPECT_EQ(get(v + "'" + f.url("/API/status") + "'").first, "404");
      EXPECT_EQ(get(v + "'" + f.url("/api/status") + "'"), (std::pair<std::string, std::string>{"401", "Unauthorized"}));
      EXPECT_EQ(get(v + bearer(f.stale_token) + "'" + f.url("/api/status") + "'").first, "401");
      EXPECT_EQ(get(v + "'" + f.url("/socket.io/?EIO=4&transport=polling") + "'").first, "401");
      // Socket.io requests may carry the token in the query, and a stale one there is refused just
      // like one in the header.
      EXPECT_EQ(get(v + "'" + f.url("/socket.io/?EIO=4&transport=polling&token=" + f.stale_token) + "'").first,
                "401");
      EXPECT_EQ(get(v + bearer(f.token) + "'" + f.url("/api/status") + "'"),
                (std::pair<std::string, std::string>{"503", R"({"error":"machine driver unavailable"})"}));
      // The root skips the token check, so the driver's state is the first thing that stops it.
      EXPECT_EQ(get(v + "'" + f.url("/") + "'").first, "503");
      EXPECT_EQ(get(v + "'" + f.url("/api/own") + "'"), (std::pair<std::string, std::string>{"200", "own"}));
    }
  }
}

TEST(DriverProxy, TheDriverSeesTheCallerAndNothingSpoofed) {
  Fixture f;
  f.up(State::degraded);  // still forwarded
  for (bool h2 : {false, true}) {
    const std::string v = std::string(version_flag(h2)) + " ";
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto r = curl(v + "-D " + (f.dir / "head").string() + " " + bearer(f.token) +
                  "-H 'X-Forwarded-For: 6.6.6.6' -H 'X-Vantrel-Device-Id: mallory' -H 'x-vantrel-core-key: k' " +
                  (h2 ? "" : "-H 'Connection: close, x-trace' -H 'X-Trace: 1' -H 'Keep-Alive: 1' -H 'TE: trailers' ") +
                  "'" + f.url("/api/echo?x=1") + "'");
    // With exceptions off, a body that is not JSON gives a discarded value. The next check then
    // fails and prints the body instead of throwing.
    auto echo = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(echo.is_object()) << r.out;
    EXPECT_EQ(echo["target"], "/api/echo?x=1");
    EXPECT_EQ(values(echo, "x-vantrel-core-key"), std::vector<std::string>{kKey});
    EXPECT_EQ(values(echo, "x-vantrel-device-id"), std::vector<std::string>{"dev-1"});
    EXPECT_EQ(values(echo, "x-vantrel-device-name"), std::vector<std::string>{"Atelier%2D2%20%28Mac%29"});
    EXPECT_EQ(values(echo, "x-forwarded-for"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(values(echo, "x-forwarded-proto"), std::vector<std::string>{"http"});
    EXPECT_EQ(values(echo, "host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(f.served->port())});
    EXPECT_EQ(values(echo, "authorization").size(), 1u);
    for (auto gone : {"te", "keep-alive", "x-trace", "connection", "upgrade"})
      EXPECT_TRUE(values(echo, gone).empty()) << gone;
    // The driver's own hop-by-hop reply headers stop at the proxy.
    std::ifstream in(f.dir / "head");
    std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Header names are in lower case over HTTP/2 but may have capitals over HTTP/1.1; folding the
    // case lets one search serve both.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("x-upstream: yes"), std::string::npos) << head;
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  }
  // The root asks for no token and names nobody; socket.io with a good
  // token names its device.
  auto root = nlohmann::json::parse(curl("'" + f.url("/?a=1") + "'").out, nullptr, false);
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root["target"], "/?a=1");
  EXPECT_TRUE(values(root, "x-vantrel-device-id").empty());
  EXPECT_EQ(values(root, "x-vantrel-core-key"), std::vector<std::string>{kKey});
  auto sio = nlohmann::json::parse(
      curl("'" + f.url("/socket.io/?EIO=4&transport=polling&token=" + f.token) + "'").out, nullptr, false);
  ASSERT_TRUE(sio.is_object());
  EXPECT_EQ(values(sio, "x-vantrel-device-id"), std::vector<std::string>{"dev-1"});
}

TEST(DriverProxy, BodiesStreamBothWays) {
  Fixture f;
  f.up();
  const auto file = f.dir / "upload";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (int i = 0; i < 80; ++i) {
      // Each block starts at a different value: block 0 with 0, 7, 14 and block 1 with 131, 138,
      // 145. A lost, repeated or swapped block thus changes the checksum, which a uniform fill
      // would hide.
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto md5 = http::testing::run("md5sum '" + file.string() + "' | cut -d' ' -f1").out.substr(0, 32);
  for (bool h2 : {false, true}) {
    const std::string v = std::string(version_flag(h2)) + " ";
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // A sized body, and one without a length (chunked over HTTP/1.1).
    for (bool sized : {true, false}) {
      // "-T -" reads standard input, whose length curl cannot know in advance. It would make the
      // request a PUT, so "-X POST" sets the method for both forms.
      auto r = curl(v + bearer(f.token) + "-X POST " +
                    (sized ? "--data-binary @'" + file.string() + "' "
                           : "-T - ") +
                    "'" + f.url("/api/upload") + "'",
                    sized ? "" : "cat '" + file.string() + "'");
      auto echo = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(echo.is_object()) << r.out;
      // 80 blocks of 65536 bytes are 5242880 bytes.
      EXPECT_EQ(echo["length"], 80 * 65536);
      EXPECT_EQ(echo["md5"], md5);
      EXPECT_EQ(echo["method"], "POST");
    }
    EXPECT_EQ(http::testing::run("curl -s " + v + bearer(f.token) + "'" + f.url("/api/stream?n=5000") + "' | wc -l").out,
              "5000\n");
    // A reply to HEAD has no body even if its headers give a length, so the proxy must finish it
    // without waiting for one.
    EXPECT_EQ(get(v + "-I " + bearer(f.token) + "'" + f.url("/api/echo") + "'").first, "200");
  }
}

TEST(DriverProxy, AsksOnlyTheDriversOwnListenerAndAGoneDriverIs503) {
  // Atomic because the check is called while the server handles a request, and the test reads the
  // count from its own thread.
  std::atomic<int> checks{0};
  Fixture f([&checks](std::uint16_t port, std::int64_t process) {
    ++checks;
    return port_held_by_group(port, static_cast<pid_t>(process));
  });
  const std::string echo = bearer(f.token) + "'" + f.url("/api/echo") + "'";
  // The port answers, but its listener is not the driver's process.
  Upstream other;
  // The port of one live server is paired with the process id of another. A connection would
  // succeed, so the 503 can come only from the owner check.
  f.status.send_replace(DriverStatus{State::running, f.upstream.port, 1, other.child.pid()});
  EXPECT_EQ(get(echo).first, "503");
  EXPECT_GE(checks.load(), 1);
  // The driver's own: looked at once for its run, then no more.
  f.up(State::running, 2);
  checks = 0;
  // The first of the four requests looks up the owner and the result is remembered for run 2, so
  // the count stays at 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get(echo).first, "200");
  EXPECT_EQ(checks.load(), 1);
  // Port and process are the same as before; the new run number alone brings the second look.
  f.up(State::running, 3);
  EXPECT_EQ(get(echo).first, "200");
  EXPECT_EQ(checks.load(), 2);
  // A pooled connection that the driver closed after its reply is not used.
  EXPECT_EQ(get(bearer(f.token) + "'" + f.url("/api/close") + "'").first, "200");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(echo).first, "200");
  // The driver gone while its state still reads running.
  ASSERT_TRUE(f.upstream.child.kill());
  while (!f.upstream.child.try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The status gives no reason to refuse, so this 503 comes from failing to reach the driver, and
  // it reads the same as the one for a stopped driver.
  EXPECT_EQ(get(echo), (std::pair<std::string, std::string>{"503", R"({"error":"machine driver unavailable"})"}));
}

TEST(DriverProxy, AnAppThatGoesAwayTakesItsDriverConnectionWithIt) {
  Fixture f;
  f.up();
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // curl gives up after one second and closes its side while the driver has still not answered.
    auto r = curl(std::string(version_flag(h2)) + " --max-time 1 " + bearer(f.token) + "'" + f.url("/api/hang") + "'");
    EXPECT_NE(r.exit_code, 0);
    // The upstream prints this line when its connection ends. Reading exactly one line per pass
    // leaves the pipe ready for the next protocol.
    EXPECT_EQ(read_line(f.upstream.out.get(), std::chrono::seconds(60)), "closed");
  }
}

// A plain client of the proxy that asks for an upgrade.
struct Raw {
  boost::asio::io_context io;
  // Built on `io`, which is declared first so that it outlives the socket.
  boost::asio::ip::tcp::socket socket{io};
  boost::asio::streambuf in;

  explicit Raw(std::uint16_t port) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  std::string head(const std::string& request) {
    boost::asio::write(socket, boost::asio::buffer(request));
    // read_until may take in more than the head. Whatever follows the blank line stays in `in`,
    // where `exactly` and `rest` look before they read from the socket.
    boost::asio::read_until(socket, in, "\r\n\r\n");
    std::string all(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
    const auto end = all.find("\r\n\r\n") + 4;
    in.consume(end);
    return all.substr(0, end);
  }
  std::string exactly(std::size_t n) {
    boost::system::error_code ec;
    // Just the missing part is read: with 2 of 5 bytes buffered it waits for 3 more. Asking for
    // all 5 would block on bytes that already came. An error leaves the result short, so the
    // caller's comparison fails.
    if (in.size() < n) boost::asio::read(socket, in, boost::asio::transfer_exactly(n - in.size()), ec);
    std::string out(boost::asio::buffers_begin(in.data()), boost::asio::buffers_begin(in.data()) + std::min(n, in.size()));
    in.consume(out.size());
    return out;
  }
  // Returns when the other side ends the connection, so a test that gets past this call has also
  // shown that the end arrived.
  std::string rest() {
    boost::system::error_code ec;
    boost::asio::read(socket, in, ec);
    std::string out(boost::asio::buffers_begin(in.data()), boost::asio::buffers_end(in.data()));
    in.consume(out.size());
    return out;
  }
};

// No Authorization header is set, so the token has to be in the target's query. The
// X-Forwarded-For value is there to be replaced.
std::string upgrade_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: mac.local\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";
}

TEST(DriverProxy, UpgradesAreJoinedByteForByte) {
  Fixture f;
  f.up();
  {
    Raw app(f.served->port());
    const auto head = app.head(upgrade_request("/socket.io/?EIO=4&transport=websocket&token=" + f.token));
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
    // A 101 reply has no body, so the upstream reports the headers it saw as JSON in this header.
    // The 8 below is the length of "X-Seen: ".
    const auto seen_at = head.find("X-Seen: ");
    ASSERT_NE(seen_at, std::string::npos) << head;
    auto seen = nlohmann::json::parse(head.substr(seen_at + 8, head.find("\r\n", seen_at) - seen_at - 8), nullptr, false);
    ASSERT_TRUE(seen.is_array()) << head;
    // Wrapped in the shape of the plain echo so that `values` can read it.
    nlohmann::json echo = {{"headers", seen}};
    EXPECT_EQ(values(echo, "connection"), std::vector<std::string>{"upgrade"});
    EXPECT_EQ(values(echo, "upgrade"), std::vector<std::string>{"websocket"});
    EXPECT_EQ(values(echo, "sec-websocket-key"), std::vector<std::string>{"dGhlIHNhbXBsZSBub25jZQ=="});
    EXPECT_EQ(values(echo, "x-forwarded-for"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(values(echo, "x-vantrel-device-id"), std::vector<std::string>{"dev-1"});
    EXPECT_EQ(values(echo, "host"), std::vector<std::string>{"mac.local"});
    boost::asio::write(app.socket, boost::asio::buffer(std::string("hello")));
    EXPECT_EQ(app.exactly(5), "hello");
    // The whole block is written before any of it is read back, so both directions carry data at
    // once, and the pattern shows bytes lost or out of place.
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    boost::asio::write(app.socket, boost::asio::buffer(big));
    EXPECT_EQ(app.exactly(big.size()), big);
    // The app's end of its stream reaches the driver, whose end comes back.
    app.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(app.rest(), "");
  }
  {
    // The driver's refusal reaches the app as it stands.
    Raw app(f.served->port());
    const auto head = app.head(upgrade_request("/socket.io/refuse/?token=" + f.token));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
    // The body must arrive in full and the connection must then end, or `rest` would not return.
    EXPECT_EQ(app.rest(), "no");
  }
  {
    Raw app(f.served->port());
    const auto head = app.head(upgrade_request("/socket.io/?EIO=4&transport=websocket"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 401")) << head;
  }
  {
    // Connection "upgrade" without an Upgrade header goes the plain road.
    Raw app(f.served->port());
    const auto head = app.head("GET /api/echo HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nAuthorization: Bearer " +
                               f.token + "\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  }
  // The token below is good, so the request passes that check and the driver's state decides: an
  // upgrade gets the same 503 as a plain request.
  f.status.send_replace(DriverStatus{State::restarting, 0, 1, 0});
  {
    Raw app(f.served->port());
    const auto head = app.head(upgrade_request("/socket.io/?EIO=4&transport=websocket&token=" + f.token));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
  }
}

}  // namespace driver_proxy_test
}  // namespace driver::proxy
