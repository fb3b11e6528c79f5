// vantrel-socketio-bench: the socket.io server of vantrel-core on the real
// listener (plain HTTP on loopback), with handlers made for measuring it:
// "echo" acknowledges its arguments, "fanout" emits "controller:state" to
// every connected socket at a given rate, stamped with the send time.
// Prints the port it listens on, then serves until SIGINT or SIGTERM. With
// a certificate and its key (PEM files) it serves over TLS, as the real
// server does.
//
//   vantrel-socketio-bench [CERT KEY]

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include "server/http/serve.hpp"
#include "server/http/socketio/serve.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/signal.hpp"
#include "server/runtime/time.hpp"
#include "server/runtime/watch.hpp"

namespace asio = boost::asio;
namespace sio = http::socketio;

namespace {

struct Sockets {
  std::mutex mutex;
  std::vector<sio::Socket> all;
};

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

asio::awaitable<void> fan_out(std::shared_ptr<Sockets> sockets, int hz, int count) {
  rt::Interval tick(std::chrono::microseconds(1'000'000 / hz));
  for (int i = 0; i < count; ++i) {
    co_await tick.tick();
    json::Value state = json::Value::object();
    state["status"] = {{"activeState", "Run"}, {"mpos", {{"x", "1.000"}, {"y", "2.000"}, {"z", "3.000"}}}};
    state["sentAt"] = now_ms();
    // Written out once for every socket, as the machine service does.
    const sio::Frame packet = sio::encode_shared("controller:state", {state});
    std::lock_guard lock(sockets->mutex);
    for (auto& s : sockets->all) (void)s.emit_shared(packet);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<asio::ssl::context> tls;
  if (argc == 3) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(argv[1], ec);
    if (!ec) tls->use_private_key_file(argv[2], asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "cannot use %s and %s: %s\n", argv[1], argv[2], ec.message().c_str());
      return 2;
    }
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: vantrel-socketio-bench [CERT KEY]\n");
    return 2;
  }
  auto runtime = rt::Runtime::create({.workers = 2});
  if (!runtime) return 1;
  auto sockets = std::make_shared<Sockets>();
  sio::Handlers handlers;
  handlers.authorize = [](const sio::HandshakeRequest&) -> std::optional<std::any> { return std::any(0); };
  handlers.connected = [sockets](sio::Socket socket) {
    socket.on("echo", [](sio::Args args, std::optional<sio::Ack> ack) {
      if (ack) (*ack)(args);
    });
    socket.on("fanout", [sockets](sio::Args args, std::optional<sio::Ack> ack) {
      int hz = args.size() > 0 && args[0].is_number() ? args[0].get<int>() : 50;
      int count = args.size() > 1 && args[1].is_number() ? args[1].get<int>() : 500;
      rt::spawn(fan_out(sockets, hz, count)).detach();
      if (ack) (*ack)({});
    });
    std::lock_guard lock(sockets->mutex);
    sockets->all.push_back(socket);
  };
  auto server = std::make_shared<sio::Server>(sio::Options{}, std::move(handlers));
  auto table = std::make_shared<http::Router>();
  table->socket_io(sio::slot(server));
  auto shutdown = rt::watch::channel(false).first;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    auto loop = rt::spawn(http::serve(std::move(acceptor), table, tls, shutdown.subscribe()));
    auto term = rt::SignalListener::install(ex, SIGTERM, SIGINT);
    // Either signal ends the bench server; which one does not matter.
    if (term) (void)co_await term->wait();
    shutdown.send_replace(true);
    (void)co_await loop.join_for(std::chrono::seconds(2));
    server->close_all();
  };
  (*runtime)->block_on(body());
  return 0;
}
