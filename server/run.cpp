#include "server/run.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/crash/crash.hpp"
#include "server/driver/forward.hpp"
#include "server/driver/proxy.hpp"
#include "server/driver/supervisor.hpp"
#include "server/driver/sync.hpp"
#include "server/pairing/secure.hpp"
#include "server/discovery/announce.hpp"
#include "server/http/routes.hpp"
#include "server/http/serve.hpp"
#include "server/jobs/fanout.hpp"
#include "server/pairing/announce.hpp"
#include "server/pairing/service.hpp"
#include "server/push/service.hpp"
#include "server/timefmt.hpp"
#include "server/logging/logging.hpp"
#include "server/run_facts.hpp"
#include "server/run_native.hpp"
#include "server/runtime/signal.hpp"
#include "server/update/host.hpp"
#include "server/update/keys.hpp"
#include "server/update/platform_macos.hpp"
#include "server/update/updater.hpp"

namespace run {

std::chrono::steady_clock::time_point started_at() {
  static const auto at = std::chrono::steady_clock::now();
  return at;
}

std::int64_t start_time_ms() {
  static const std::int64_t at = timefmt::now_ms();
  return at;
}

namespace {

// The vendor's update service, unless the run options name another.
constexpr const char* kUpdateService = "https://updates.vantrel.app";

std::shared_ptr<update::updater::Updater> make_updater(const config::RunArgs& args, const std::filesystem::path& data,
                                                       std::uint16_t port, std::optional<driver::DriverLink> link) {
  update::updater::Config c;
  c.base_url = args.update_url ? *args.update_url : kUpdateService;
  c.keys = update::keys::builtin();
  c.version = program_version();
  c.data_dir = data;
  if (auto exe = current_exe()) c.current_exe = *exe;
  c.layout = install_layout(args);
  c.port = port;
  c.platform = update::host::platform();
  update::fetch::Timeouts waits;
  if (args.update_timeouts_ms && args.update_timeouts_ms->size() == 2) {
    waits.head = std::chrono::milliseconds((*args.update_timeouts_ms)[0]);
    waits.piece = std::chrono::milliseconds((*args.update_timeouts_ms)[1]);
  }
  // The one hand-over platform; away from an app bundle it refuses a
  // program update with its reason, and drivers still install in place.
  std::shared_ptr<const update::handover::Handover> handover = std::make_shared<update::system::MacOs>();
  return update::updater::Updater::make(std::move(c), std::make_shared<update::clock::SystemClock>(),
                                        update::fetch::HttpClient::make_default(waits), std::move(link),
                                        std::move(handover));
}

// Resolves the listen address and binds the first that takes it.
boost::asio::awaitable<support::Result<boost::asio::ip::tcp::acceptor>> bind_listener(const std::string& host,
                                                                                       std::uint16_t port) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  auto what = fmt::format("cannot listen on {}:{}", host, port);
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::passive,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return support::fail(support::Error::from(rec).context(what));
  if (results.empty()) co_return support::fail(support::Error("could not resolve to any address").context(what));
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last = ec;
  }
  co_return support::fail(support::Error::from(last).context(what));
}

}  // namespace

boost::asio::awaitable<support::Result<Server>> start(StartOptions options) {
  const config::RunArgs& args = options.args;
  (void)started_at();
  (void)start_time_ms();
  Server server{rt::watch::channel(false).first, {}, {}, {}, {}, {}, {}, 0};
  server.config_path = args.config_path();
  server.config_document = config::read_cncrc(server.config_path);
  server.data_dir = data_dir_of(args);
  LOG_INFO("vantrel_core::run", "configuration {}", server.config_path.string());
  auto trust = compose_trust(args, server.data_dir, server.config_document ? &*server.config_document : nullptr);
  if (!trust) co_return std::unexpected(std::move(trust.error()));
  server.trust = std::move(*trust);
  // In native mode the machine is composed before the listener: the machine
  // configuration is read (and written once) before anything of the machine
  // starts, and an unreadable file stops the start untouched.
  std::optional<http::SocketIoSlot> native_slot;
  std::vector<rt::JoinHandle<void>> machine_tasks;
  std::optional<rt::mpsc::Sender<json::Value>> job_events_to_apps;
  // The job-event fan-out starts late, after the listener; its receiver is
  // taken as soon as the broadcast exists, so that what the machine or the
  // driver reports meanwhile (a driver's first events come within a second
  // of its start) waits in the broadcast instead of being lost.
  std::optional<rt::broadcast::Receiver<jobs::DriverEvent>> job_event_reader;
  http::Router native_routes;
  if (args.machine == config::MachineMode::native) {
    auto native = native_machine(args, server.data_dir, server.config_document, server.trust.pairing,
                                 server.shutdown.subscribe());
    if (!native) co_return std::unexpected(std::move(native.error()));
    native_slot = std::move(native->socket_io.slot);
    machine_tasks = std::move(native->tasks);
    server.job_events = std::move(native->job_events);
    if (server.job_events) job_event_reader.emplace(server.job_events->subscribe());
    job_events_to_apps.emplace(native->job_events_to_apps());
    native_routes = std::move(native->routes);
    server.link = driver::DriverLink::native(native->health);
  } else {
    // Driver mode: the channel, a key new at every start, the driver's two
    // watches and its restart queue; the supervisor and the device sync run
    // for the server's life.
    server.driver_channel.emplace();
    job_event_reader.emplace(server.driver_channel->subscribe());
    std::string key = secure::random_hex(32);
    auto [status_tx, status_rx] = rt::watch::channel(driver::DriverStatus{});
    auto [job_tx, job_rx] = rt::watch::channel(false);
    auto [restart_tx, restart_rx] = rt::mpsc::channel<driver::RestartReply>(4);
    driver::SupervisorSettings settings{options.driver_command, args.driver_args(server.config_path), key,
                                        options.timings};
    auto supervisor = std::make_unique<driver::Supervisor>(std::move(settings), std::move(status_tx),
                                                           std::move(job_tx), std::move(restart_rx),
                                                           *server.driver_channel);
    server.link.emplace(std::move(key), std::move(status_rx), std::move(job_rx), std::move(restart_tx));
    auto supervising = driver::Supervisor::run(std::move(supervisor), server.shutdown.subscribe());
    server.tasks.push_back(rt::spawn(std::move(supervising)));
    auto syncing = driver::sync::run(server.trust.pairing, *server.link, server.shutdown.subscribe());
    server.tasks.push_back(rt::spawn(std::move(syncing)));
    job_events_to_apps.emplace(jobs::through_driver(*server.driver_channel));
  }
  // The services of the server are composed here, in their fixed order, as
  // they come into being; each task is given a receiver of `shutdown`.

  // Server facts, shared read-only with the handlers.
  auto info = std::make_shared<http::ServerInfo>();
  info->name = discovery::machine_name(host_name());
  info->version = program_version();
  const nlohmann::json* document = server.config_document ? &*server.config_document : nullptr;
  info->controller = args.controller ? *args.controller : config::configured_controller(document).value_or("");
  info->pairing_at_boot = args.pairing_at_boot;
  if (server.trust.tls) info->tls = http::ServerInfo::Tls{server.trust.tls->fingerprint, server.trust.tls->expires_at};

  // Listener.
  // A start that fails from here on has begun the machine: its actor, its
  // reconnect task and the port they opened are stopped and released before
  // the failure is told, so that a start tried again in this process (the
  // menu-bar app's restart) finds the machine free.
  auto listener = co_await bind_listener(args.host, args.port);
  if (!listener) {
    co_await stop_tasks(server.shutdown, machine_tasks);
    co_return std::unexpected(listener.error());
  }
  boost::system::error_code lec;
  auto local = listener->local_endpoint(lec);
  if (lec) {
    co_await stop_tasks(server.shutdown, machine_tasks);
    co_return support::fail(support::Error::from(lec));
  }
  server.port = local.port();
  server.address = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
                                            : fmt::format("{}:{}", local.address().to_string(), local.port());

  // Route table state and the table.
  http::AppState app;
  app.info = info;
  app.started_at_ms = start_time_ms();
  app.started = std::chrono::steady_clock::now();
  app.pairing = server.trust.pairing;
  // The updater, after the listener (its hand-over names the port).
  app.updater = make_updater(args, server.data_dir, server.port, server.link);
  if (server.link && !server.link->is_native())
    app.driver_state = [link = *server.link] { return link.status().state; };

  // TLS server configuration, shared by every connection.
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (server.trust.tls) {
    auto config = server.trust.tls->server_config();
    if (!config) {
      co_await stop_tasks(server.shutdown, machine_tasks);
      co_return std::unexpected(std::move(config.error()));
    }
    SSL_CTX_up_ref(config->get());  // the Asio context owns the reference it is given
    tls = std::make_shared<boost::asio::ssl::context>(config->get());
  }
  // In native mode the socket.io endpoint takes every path under /socket.io;
  // in driver mode the driver serves every request that no route takes.
  std::optional<http::FallbackSlot> to_driver;
  if (server.link && !server.link->is_native()) {
    auto proxy = std::make_shared<driver::proxy::Proxy>(server.trust.pairing, *server.link, info->tls.has_value());
    to_driver = driver::proxy::Proxy::slot(std::move(proxy));
  }
  auto table = std::make_shared<const http::Router>(http::router(app, native_slot, native_routes, std::move(to_driver)));

  // The push service, after the pairing service.
  server.push = std::make_shared<push::PushService>(push::RelayClient::make_default(), server.trust.pairing);

  // The job-event fan-out first, then the new-device announcement.
  if (job_event_reader && job_events_to_apps) {
    server.tasks.push_back(rt::spawn(jobs::run(info->name, std::move(*job_event_reader),
                                               std::move(*job_events_to_apps), server.push,
                                               [] { return timefmt::now_ms(); }, server.shutdown.subscribe())));
  }
  server.tasks.push_back(rt::spawn(pairing::announce::run(server.trust.pairing->subscribe_paired(),
                                                          server.shutdown.subscribe(), server.push,
                                                          server.trust.pairing, info->name)));

  // The outcome notice subscribes before the updater loop starts, so the
  // outcome its settle task finds always has a listener.
  server.tasks.push_back(rt::spawn(update::outcome::notify(app.updater->outcomes(), server.push, info->name,
                                                           server.shutdown.subscribe())));
  // The updater loop.
  server.tasks.push_back(rt::spawn(update::updater::Updater::run(app.updater, server.shutdown.subscribe())));

  // The accept loop.
  auto serving = http::serve(std::move(*listener), table, tls, server.shutdown.subscribe());
  server.tasks.push_back(rt::spawn(std::move(serving)));
  // The machine service stops after the listener, so the apps' sockets are
  // closed before their machine goes.
  for (auto& task : machine_tasks) server.tasks.push_back(std::move(task));
  LOG_INFO("vantrel_core::run", "listening at {}://{}", tls ? "https" : "http", server.address);

  // The announcement on the local network, last.
  if (!args.no_discovery) {
    discovery::Facts facts;
    facts.machine_name = info->name;
    facts.version = info->version;
    facts.controller = info->controller;
    facts.server_id = server.trust.pairing->server_id();
    if (info->tls) facts.tls_fingerprint = info->tls->fingerprint;
    facts.platform = info->platform;
    facts.port = server.port;
    facts.pairing_at_boot = info->pairing_at_boot;
    // The announcement carries the updater's "installing" while an install runs.
    auto announcing = discovery::run(std::move(facts), server.trust.pairing, app.updater->activity(),
                                     server.shutdown.subscribe());
    server.tasks.push_back(rt::spawn(std::move(announcing)));
  }
  co_return server;
}

boost::asio::awaitable<void> stop_tasks(rt::watch::Sender<bool>& shutdown, std::vector<rt::JoinHandle<void>>& tasks,
                                        std::chrono::steady_clock::duration limit) {
  shutdown.send_replace(true);
  for (auto& task : tasks) {
    (void)co_await task.join_for(limit);
  }
  tasks.clear();
}

boost::asio::awaitable<void> stop(Server server, std::chrono::steady_clock::duration limit) {
  co_await stop_tasks(server.shutdown, server.tasks, limit);
  // Dropping the handle releases the services and, last, the shutdown sender.
}

SupervisorTimings supervisor_timings(const config::RunArgs& args) {
  SupervisorTimings t;
  if (!args.driver_timings_ms || args.driver_timings_ms->size() != 8) return t;
  const auto& ms = *args.driver_timings_ms;
  auto d = [&ms](std::size_t i) { return std::chrono::milliseconds(ms[i]); };
  t.backoff_base = d(0);
  t.backoff_cap = d(1);
  t.stable_after = d(2);
  t.ready_timeout = d(3);
  t.degraded_after = d(4);
  t.restart_after = d(5);
  t.health_interval = d(6);
  t.stop_grace = d(7);
  return t;
}

boost::asio::awaitable<support::Result<void>> run_until_signal(config::RunArgs args) {
  auto driver = driver_command(args);
  if (!driver) co_return std::unexpected(driver.error());
  StartOptions options{std::move(*driver), supervisor_timings(args), std::move(args)};
  auto server = co_await start(std::move(options));
  if (!server) co_return std::unexpected(server.error());

  const auto ex = co_await boost::asio::this_coro::executor;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto term = rt::SignalListener::install(ex, SIGTERM);
    if (!term) crash::panic("SIGTERM handler: " + term.error().message());
    // A SIGINT listener that cannot be installed counts as SIGINT itself.
    auto interrupt = rt::SignalListener::install(ex, SIGINT);
    LOG_DEBUG("vantrel_core::run", "serving until SIGTERM or SIGINT");
    if (interrupt) (void)co_await (term->wait() || interrupt->wait());
  }  // the listeners go; the two signals stay absorbed for the rest of the process
  LOG_INFO("vantrel_core::run", "shutting down");
  co_await stop(std::move(*server));
  co_return support::Result<void>{};
}

}  // namespace run
