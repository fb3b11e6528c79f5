#pragma once
// The socket.io endpoint of the native machine: the token check when an app's
// socket joins "/", the app events it accepts and the machine-service input
// each one becomes, and `AppSocket`, through which the machine service emits
// to one app.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/http/router.hpp"
#include "server/http/socketio/engine.hpp"
#include "server/native/service/input.hpp"
#include "server/pairing/state_file.hpp"

namespace pairing {
class PairingService;
}

namespace native::socket {

class AppSocket final : public service::Sockets {
 public:
  explicit AppSocket(::http::socketio::Socket socket) : socket_(std::move(socket)) {}
  void emit(std::string_view event, std::vector<json::Value> arguments) override;
  void emit_shared(const service::SharedEvent& shared) override;
  void disconnect() override;
  const std::string& id() const { return socket_.id(); }

 private:
  ::http::socketio::Socket socket_;
};

struct Layer {
  std::shared_ptr<::http::socketio::Server> server;
  ::http::SocketIoSlot slot;
};

// The device a token belongs to, when it verifies and the device is paired.
using Authenticate = std::function<std::optional<state::Device>(std::string_view token)>;

// The settings of the endpoint: pings every 25 s answered within 5 s, 45 s to
// join "/", 4,096 packets waiting per app, payloads up to 100,000,000 bytes
// once joined.
::http::socketio::Options endpoint_options();

// `home`, when given, is the machine service's executor: the apps'
// WebSockets are served on its worker, where their events are answered.
Layer layer(std::shared_ptr<const pairing::PairingService> pairing, service::Machine machine,
            boost::asio::any_io_executor home = {});
Layer layer(Authenticate authenticate, service::Machine machine,
            ::http::socketio::Options options = endpoint_options(), boost::asio::any_io_executor home = {});

// The seven job events, in the order they are registered.
inline constexpr std::string_view kJobEvents[] = {"job:create", "job:update",     "job:check",
                                                  "job:start",  "job:unload",     "job:resumePlan",
                                                  "job:startFrom"};

}  // namespace native::socket
