#include "server/run.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/crash/crash.hpp"
#include "server/logging/logging.hpp"
#include "server/run_facts.hpp"
#include "server/run_native.hpp"
#include "server/runtime/signal.hpp"

namespace run {

std::chrono::steady_clock::time_point started_at() {
  static const auto at = std::chrono::steady_clock::now();
  return at;
}

boost::asio::awaitable<support::Result<Server>> start(StartOptions options) {
  const config::RunArgs& args = options.args;
  (void)started_at();
  Server server{rt::watch::channel(false).first, {}, {}, {}, {}};
  server.config_path = args.config_path();
  server.config_document = config::read_cncrc(server.config_path);
  server.data_dir = data_dir_of(args);
  LOG_INFO("vantrel_core::run", "configuration {}", server.config_path.string());
  if (args.machine == config::MachineMode::native) {
    // The machine configuration is read (and written once) before anything of
    // the machine starts; an unreadable file stops the start untouched.
    auto native = native_machine_parts(args, server.data_dir, server.config_document);
    if (!native) co_return std::unexpected(std::move(native.error()));
  }
  // The services of the server are composed here, in their fixed order, as
  // they come into being; each task is given a receiver of `shutdown`.
  co_return server;
}

boost::asio::awaitable<void> stop(Server server, std::chrono::steady_clock::duration limit) {
  server.shutdown.send_replace(true);
  for (auto& task : server.tasks) {
    (void)co_await task.join_for(limit);
  }
  // Dropping the handle releases the services and, last, the shutdown sender.
  server.tasks.clear();
}

boost::asio::awaitable<support::Result<void>> run_until_signal(config::RunArgs args) {
  auto driver = driver_command(args);
  if (!driver) co_return std::unexpected(driver.error());
  StartOptions options{std::move(*driver), SupervisorTimings{}, std::move(args)};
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
