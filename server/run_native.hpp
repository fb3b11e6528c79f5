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
#include "server/history/store.hpp"
#include "server/native/hub/jobs.hpp"
#include "server/programs/store.hpp"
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
  std::shared_ptr<history::HistoryStore> history;
  std::shared_ptr<programs::ProgramStore> programs;
  // The job-event broadcast the hub publishes on; the fan-out subscribes.
  native::hub::JobEventSender job_events;

  // A channel of 256 app events whose values reach every connected app as
  // "job:event"; spawns the forwarder and returns the sending end.
  rt::mpsc::Sender<json::Value> job_events_to_apps() const;
  // The routes of the stored configuration (settings, tool, macros).
  ::http::Router routes;
};

// Hands each app event to the machine service, in order, until the channel
// is closed and empty.
boost::asio::awaitable<void> forward_job_events(rt::mpsc::Receiver<json::Value> events,
                                                native::service::Machine machine);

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
