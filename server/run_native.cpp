/*
 * Builds everything needed to drive a machine from this process and starts its tasks. Stores are
 * opened first and handed to the hub, and the hub is then moved into an actor that receives its
 * work through one input queue. Pairing changes, reconnects, app sockets and job events reach the
 * actor through copies of the sending handle, while its state comes back through watch channels.
 * The configuration routes share the hub's store and also hold that handle. Whatever can fail here
 * comes before the first task is spawned.
 */
#include "server/run_native.hpp"

#include "json/text.hpp"
#include "json/value.hpp"
#include "server/discovery/record.hpp"
#include "server/http/pair.hpp"
#include "server/job/store.hpp"
#include "server/logging/logging.hpp"
#include "server/machine/connection.hpp"
#include "server/native/http.hpp"
#include "server/native/hub/hub.hpp"
#include "server/native/service/background.hpp"
#include "server/pairing/service.hpp"
#include "server/run_facts.hpp"
#include "server/runtime/runtime.hpp"
#include "server/simulator/simulated.hpp"
#include "server/timefmt.hpp"

namespace run {

namespace svc = native::service;
namespace transport = cnc_controller::transport;

namespace {

// What the actor reads of the pairing service.
class PairingView final : public svc::Pairing {
 public:
  // Shares ownership of the service, so the view stays valid for as long as the actor keeps it.
  explicit PairingView(std::shared_ptr<pairing::PairingService> service) : service_(std::move(service)) {}
  std::optional<svc::PendingPairing> pending() const override {
    auto request = service_->pending();
    if (!request) return std::nullopt;
    // The payload arrives as JSON text and is parsed back into a value. Should that fail, the
    // request is still reported, with an empty object as its payload.
    auto payload = json::parse(pair::pending_payload(*request));
    return svc::PendingPairing{request->request_id, request->status == state::PendingStatus::waiting,
                               payload ? std::move(*payload) : json::Value::object()};
  }
  std::vector<std::string> device_ids() const override {
    std::vector<std::string> ids;
    for (const auto& d : service_->devices()) ids.push_back(d.device_id);
    return ids;
  }

 private:
  std::shared_ptr<pairing::PairingService> service_;
};

}  // namespace

std::vector<svc::PortInfo> simulator_port() {
  svc::PortInfo port;
  // Must equal the name simulated_opener compares with, or the listed port could not be opened.
  port.path = "simulator";
  port.usb = cnc_controller::transport::serial::UsbInfo{std::string("Vantrel")};
  port.bluetooth = false;
  return {port};
}

// The scale is captured by value, so the opener may outlive the arguments it was made from. Each
// successful call creates a machine of its own.
svc::Opener simulated_opener(double time_scale) {
  return [time_scale](const std::string& port,
                      const svc::ConnectionOptions&) -> transport::IoResult<std::unique_ptr<transport::Transport>> {
    // The comparison is exact and case-sensitive: "Simulator" gives NotFound, "simulator" opens.
    if (port != "simulator") {
      return std::unexpected(transport::IoError{transport::ErrorKind::NotFound,
                                                fmt::format("no machine at {}, only the simulator", port)});
    }
    std::unique_ptr<transport::Transport> t = simulator::Simulated::create(time_scale);
    return t;
  };
}

boost::asio::awaitable<void> forward_job_events(rt::mpsc::Receiver<json::Value> events, svc::Machine machine) {
  for (;;) {
    auto next = co_await events.recv();
    // An empty result means that the channel is closed and drained, so events queued before the
    // close are still delivered.
    if (!next) co_return;
    machine.send(svc::Input{svc::input::JobEvent{std::move(*next)}});
  }
}

// Each call makes a separate channel and forwarder. The forwarder holds its own copy of the
// machine handle, so it does not depend on this object's lifetime.
rt::mpsc::Sender<json::Value> NativeMachine::job_events_to_apps() const {
  auto [tx, rx] = rt::mpsc::channel<json::Value>(256);
  // The forwarder ends by itself once the sending end is gone.
  auto task = rt::spawn(forward_job_events(std::move(rx), machine));
  (void)task;
  return tx;
}

support::Result<NativeMachine> native_machine(const config::RunArgs& args, const std::filesystem::path& data_dir,
                                              const std::optional<json::Value>& document,
                                              std::shared_ptr<pairing::PairingService> pairing,
                                              rt::watch::Receiver<bool> shutdown) {
  // A configuration that cannot be read ends the start here, before the history, job and program
  // stores are opened.
  auto store = machine::store::ConfigStore::in_directory(data_dir, document);
  if (!store) return std::unexpected(std::move(store.error()).context("the machine configuration"));
  machine::connection::MachineConnection connection(*store);

  svc::Opener opener;
  svc::PortLister lister;
  if (args.simulated_machine) {
    auto options = connection.options_for("simulator", json::Value(nullptr));
    // Saved before the reconnect task receives this connection, so the remembered port is already
    // "simulator" by then. A failed save ends the start.
    if (auto saved = connection.opened("simulator", options); !saved) return std::unexpected(std::move(saved.error()));
    opener = svc::network_aware(simulated_opener(args.simulator_time_scale));
    lister = [] { return svc::PortsResult(simulator_port()); };
  } else {
    opener = svc::machine_opener();
    lister = [] { return transport::serial::list_ports(); };
  }

  // The stores, in this order: the history places its keeps and the job
  // store its pins before the sweep deletes what nothing holds.
  auto programs = programs::ProgramStore::open(data_dir);
  programs->take_over(data_dir / "history" / "programs");
  auto history = history::HistoryStore::open(data_dir, programs);
  auto jobs = job::open(data_dir, programs);
  // Unlike a bad machine configuration, a saved job that cannot be taken up is only logged, and
  // the start goes on.
  if (jobs.error) LOG_WARN("vantrel_core::run", "cannot take up the saved job: {}", jobs.error->chain());
  if (!jobs.sweep_programs)
    LOG_WARN("vantrel_core::run", "a job file cannot be read: the stored programs stay until it can");
  // Called in both cases: the flag, false when a job file could not be read, is passed on instead
  // of skipping the call.
  programs->collect(jobs.sweep_programs);

  // The channel comes with a receiver that is not read here. The sender is copied to the hub,
  // which publishes, and to the result, where consumers subscribe.
  auto [job_events, first_receiver] = rt::broadcast::channel<native::hub::DriverEvent>(native::hub::kJobEventCapacity);
  (void)first_receiver;

  // The queue exists before the actor does, so that the hub's companions can be given the handle
  // first. The receiving end goes to the actor alone, and inputs sent before it runs wait in the
  // queue.
  auto [sender, inputs] = rt::mpsc::unbounded_channel<svc::Input>();
  svc::Machine machine(std::move(sender));
  // One watch folder, resolved once, for the hub's jobs and the listing routes.
  const auto watch = native::watch::WatchFolder::resolve(
      args.watch_directory ? std::optional<std::string>(args.watch_directory->string()) : std::nullopt,
      document ? &*document : nullptr, config::home_folder());
  native::hub::Parts parts{*store, [] { return timefmt::now_ms(); }};
  parts.watch = watch;
  parts.programs = programs;
  // Taken before the next line moves `jobs.opened` away; the map callback below needs the store
  // afterwards.
  auto map_store = jobs.opened.store;
  parts.jobs = std::move(jobs.opened);
  parts.history = history;
  parts.job_events = job_events;
  parts.machine_name = discovery::machine_name(host_name());
  auto hub = std::make_unique<native::hub::Hub>(std::move(parts));
  // Finished autolevel maps are kept where jobs find them, by fingerprint.
  hub->keep_surface_maps(
      [map_store](const job_library::surface_map::SurfaceMap& map) { return map_store->put_map(map); });
  // The hub must be asked for its health now, since it is moved into the actor below. Receivers
  // thus have a real report even before the actor first runs.
  auto [health_tx, health_rx] = rt::watch::channel<json::Value>(hub->health());
  // No port counts as open until the actor publishes one.
  auto [port_tx, port_rx] = rt::watch::channel<std::optional<std::string>>(std::nullopt);
  auto [served_tx, served_rx] = rt::watch::channel<svc::Served>(svc::Served{});

  // Initialised by position, so the order must follow the fields of NativeMachine. The empty
  // tasks, socket layer and routes are filled in below.
  NativeMachine out{{}, machine, health_rx, port_rx, {}, history, programs, job_events, ::http::Router()};
  // Publishers takes health, served and port, in another order than the channels were created in.
  auto actor = std::make_unique<svc::Actor>(std::move(hub), machine, opener, lister,
                                            std::make_shared<PairingView>(pairing),
                                            svc::Publishers{std::move(health_tx), std::move(served_tx),
                                                            std::move(port_tx)});
  // The apps' WebSockets are served on the actor's worker: an event and its
  // answer then never wake another thread.
  const auto home = rt::Runtime::current()->task_executor();
  // The push order is the order in which the tasks are listed to the caller: actor, pairing
  // watcher, reconnect. Each holds its own receiver of the shutdown signal.
  out.tasks.push_back(rt::spawn_on_strand(home, svc::Actor::run(std::move(actor), std::move(inputs), shutdown)));
  out.tasks.push_back(rt::spawn(svc::pairing_task(pairing->changes(), machine, shutdown)));
  out.tasks.push_back(rt::spawn(svc::reconnect_task(connection, machine, lister, port_rx, shutdown)));
  out.socket_io = native::socket::layer(pairing, machine, home);

  // The configuration routes share the one store with the hub; their changes
  // reach the apps and the controller through the machine service.
  auto stores = std::make_shared<const native::http::Stores>(native::http::Stores{
      machine::settings::MachineSettings(*store), machine::tool::ToolSettings(*store),
      machine::macros::Macros(*store, [] { return timefmt::now_ms(); }),
      std::make_shared<const svc::Machine>(machine),
      watch,
      native::http::UploadStores{programs, std::make_shared<const svc::Machine>(machine)},
      native::http::JobRouteStores{history, [served = served_rx] { return served.borrow(); }, native::http::served_revision}});
  // The job routes borrow the served state anew on every call, so they see the latest value
  // published, not the one at start.
  out.routes = native::http::router(std::move(stores));
  LOG_INFO("vantrel_core::run", "driving the machine from the core");
  return out;
}

}  // namespace run
