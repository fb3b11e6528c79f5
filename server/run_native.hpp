#pragma once
// The machine the server drives in its own process: the configuration store,
// the opener and port lister (real ports, or the simulated Grbl for
// --simulated-machine), the hub, the machine-service actor with its two
// companion tasks, and the socket.io layer the apps reach it through.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/fwd.hpp"
#include "server/config.hpp"
#include "server/http/router.hpp"
#include "server/native/service/actor.hpp"
#include "server/native/socket.hpp"
#include "server/runtime/task.hpp"
#include "server/runtime/watch.hpp"
#include "support/error.hpp"

namespace pairing {
class PairingService;
}

namespace run {

struct NativeMachine {
  std::vector<rt::JoinHandle<void>> tasks;  // actor, pairing watcher, reconnect, in spawn order
  native::service::Machine machine;
  rt::watch::Receiver<json::Value> health;
  rt::watch::Receiver<std::optional<std::string>> open_port;
  native::socket::Layer socket_io;
  // The routes of the stored configuration (settings, tool, macros).
  ::http::Router routes;
};

// The one port entry of the simulated machine.
std::vector<native::service::PortInfo> simulator_port();
// "simulator" opens a new simulated machine; any other name is not found.
native::service::Opener simulated_opener(double time_scale);

// Must run on a runtime thread.
support::Result<NativeMachine> native_machine(const config::RunArgs& args, const std::filesystem::path& data_dir,
                                              const std::optional<json::Value>& document,
                                              std::shared_ptr<pairing::PairingService> pairing,
                                              rt::watch::Receiver<bool> shutdown);

}  // namespace run
