/*
 * Turns the socket.io traffic of the apps into inputs for the machine service and carries the
 * service's emits back to them. `layer` builds the server from two hooks: `authorize` resolves a
 * token to a device and returns it as the socket's data, and `connected` reads that data back.
 * After that, a handler table shared by the sockets wraps each event as one input. Connecting
 * hands the machine an `AppSocket` for its emits, and a disconnect sends `Disconnected` with the
 * same socket id.
 */
#include "server/native/socket.hpp"

#include <nlohmann/json.hpp>

#include "server/http/socketio/serve.hpp"
#include "server/logging/logging.hpp"
#include "server/native/service/opener.hpp"
#include "server/pairing/auth.hpp"
#include "server/pairing/service.hpp"

namespace native::socket {

namespace sio = ::http::socketio;
namespace input = service::input;

namespace {

constexpr char kSocketLog[] = "vantrel_core::native::socket";

// Reads a missing argument as null, so a handler may ask for an index past what the app sent.
json::Value argument(const sio::Args& args, std::size_t index) {
  return index < args.size() ? args[index] : json::Value(nullptr);
}

// The reply callback: answers the app's acknowledgement once, or does nothing
// when the app asked for none.
service::Ack reply_of(std::optional<sio::Ack> ack) {
  if (!ack) return [](std::vector<json::Value>) {};
  // The closure owns the acknowledgement, so the answer can come after the event's handler has
  // returned.
  return [a = std::move(*ack)](std::vector<json::Value> values) mutable {
    if (!a(values)) LOG_DEBUG(kSocketLog, "cannot answer an app: {}", "the socket is gone");
  };
}

// Who sent an event: the socket and the device its token belongs to.
service::Client client_of(const sio::Socket& socket) {
  // The pointer form of `any_cast` gives null instead of throwing when the data holds no device.
  const auto* device = std::any_cast<state::Device>(&socket.data());
  if (!device) return service::Client{socket.id(), {}, {}};
  return service::Client{socket.id(), device->device_id, device->device_name};
}

// The handlers of the apps' events, made once and shared by every socket: a
// socket that sits idle for days holds a pointer to them, not a copy each.
std::shared_ptr<const sio::EventTable> event_table(service::Machine machine) {
  auto table = std::make_shared<sio::EventTable>();
  auto& t = *table;
  t["list"] = [machine](const sio::Socket& socket, sio::Args, std::optional<sio::Ack>) {
    machine.send(input::List{socket.id()});
  };
  t["open"] = [machine](const sio::Socket& socket, sio::Args args, std::optional<sio::Ack> ack) {
    auto options = argument(args, 1);
    // `Open` carries an object or null: a string, a number or a missing second argument all become
    // null.
    if (!options.is_object()) options = nullptr;
    machine.send(input::Open{service::argument_text(args, 0), client_of(socket), std::move(options),
                             reply_of(std::move(ack))});
  };
  t["close"] = [machine](const sio::Socket& socket, sio::Args args, std::optional<sio::Ack> ack) {
    machine.send(input::Close{client_of(socket), service::argument_text(args, 0), reply_of(std::move(ack))});
  };
  t["forget"] = [machine](const sio::Socket& socket, sio::Args args, std::optional<sio::Ack> ack) {
    machine.send(input::Forget{client_of(socket), service::argument_text(args, 0), reply_of(std::move(ack))});
  };
  t["command"] = [machine](const sio::Socket& socket, sio::Args args, std::optional<sio::Ack> ack) {
    std::vector<json::Value> rest;
    // Arguments 0 and 1 are the port and the name, so ["/dev/x", "echo", 1] leaves [1]. Only later
    // elements are moved out, which keeps the first two readable below.
    for (std::size_t i = 2; i < args.size(); ++i) rest.push_back(std::move(args[i]));
    machine.send(input::Command{client_of(socket), service::argument_text(args, 0), service::argument_text(args, 1),
                                std::move(rest), reply_of(std::move(ack))});
  };
  for (bool newline : {false, true}) {
    // Raw writes are never acknowledged: the acknowledgement is dropped here.
    t[newline ? "writeln" : "write"] = [machine, newline](const sio::Socket& socket, sio::Args args,
                                                          std::optional<sio::Ack>) {
      machine.send(input::Write{client_of(socket), service::argument_text(args, 0), service::argument_text(args, 1),
                                newline});
    };
  }
  for (auto event : kJobEvents) {
    // The captured `event` is a view of a string literal in `kJobEvents`, so it stays valid as
    // long as the handler.
    t[std::string(event)] = [machine, event](const sio::Socket& socket, sio::Args args, std::optional<sio::Ack> ack) {
      // One body is forwarded, whatever the app sent: no argument gives [null], and extra ones are
      // dropped.
      std::vector<json::Value> body{argument(args, 0)};
      machine.send(input::JobRequest{client_of(socket), std::string(event), std::move(body), reply_of(std::move(ack))});
    };
  }
  return table;
}

void connected(service::Machine machine, const std::shared_ptr<const sio::EventTable>& events, sio::Socket socket) {
  const auto* device = std::any_cast<state::Device>(&socket.data());
  if (!device) {
    // This happens before any handler is attached or input sent, so the machine hears neither
    // `Connected` nor `Disconnected` for such a socket.
    socket.disconnect();
    return;
  }
  service::Client client = client_of(socket);
  LOG_DEBUG(kSocketLog, "{} connected ({})", client.device_name, client.socket_id);
  socket.on_events(events);
  // Captures its own copy of the id, because `client` is moved into the `Connected` input below.
  socket.on_disconnect([machine, id = client.socket_id](std::string_view) {
    LOG_DEBUG(kSocketLog, "an app disconnected ({})", id);
    machine.send(input::Disconnected{id});
  });
  machine.send(input::Connected{std::move(client), std::make_shared<AppSocket>(socket)});
}

}  // namespace

namespace {

void log_emitted(std::string_view event, sio::EmitOutcome outcome) {
  // A full queue is logged once per burst of lost packets.
  if (outcome == sio::EmitOutcome::dropped_first || outcome == sio::EmitOutcome::not_connected)
    LOG_DEBUG(kSocketLog, "cannot send {} to an app: {}", event, sio::describe(outcome));
}

}  // namespace

void AppSocket::emit(std::string_view event, std::vector<json::Value> arguments) {
  log_emitted(event, socket_.emit(event, arguments));
}

void AppSocket::emit_shared(const service::SharedEvent& shared) {
  // One block for every socket the event goes to: each outbox holds a
  // reference to it.
  auto* frame = std::any_cast<sio::Frame>(&shared.encoded);
  // The first socket's call encodes the event and leaves the frame in `shared.encoded`; calls for
  // further sockets find it there. Three apps cost one encoding.
  if (!frame) frame = &shared.encoded.emplace<sio::Frame>(sio::encode_shared(shared.event, shared.arguments));
  log_emitted(shared.event, socket_.emit_shared(*frame));
}

void AppSocket::disconnect() { socket_.disconnect(); }

sio::Options endpoint_options() { return sio::Options{}; }

Layer layer(Authenticate authenticate, service::Machine machine, sio::Options options,
            boost::asio::any_io_executor home) {
  sio::Handlers handlers;
  handlers.authorize = [authenticate](const sio::HandshakeRequest& req) -> std::optional<std::any> {
    std::vector<auth::HeaderLine> headers;
    if (!req.cookie.empty()) headers.push_back({"Cookie", req.cookie});
    auto token = auth::socket_token(req.target, headers);
    if (!token) return std::nullopt;
    auto device = authenticate(*token);
    if (!device) return std::nullopt;
    // The `any` must hold exactly a `state::Device`: `connected` casts to that type and
    // disconnects the socket when the cast fails.
    return std::any(std::move(*device));
  };
  handlers.connected = [machine, events = event_table(machine)](sio::Socket socket) {
    connected(machine, events, std::move(socket));
  };
  auto server = std::make_shared<sio::Server>(options, std::move(handlers));
  return Layer{server, sio::slot(server, std::move(home))};
}

Layer layer(std::shared_ptr<const pairing::PairingService> pairing, service::Machine machine,
            boost::asio::any_io_executor home) {
  // The captured pointer keeps the pairing service alive as long as the endpoint can ask for a
  // token check.
  auto authenticate = [pairing](std::string_view token) { return pairing->authenticate(token); };
  return layer(Authenticate(authenticate), std::move(machine), endpoint_options(), std::move(home));
}

}  // namespace native::socket
