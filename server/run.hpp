#pragma once
// The composition of the server and its run until SIGTERM or SIGINT.

#include "server/jobs/event.hpp"
#include "server/runtime/broadcast.hpp"
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "server/config.hpp"
#include "server/driver/channel/channel.hpp"
#include "server/driver/command.hpp"
#include "server/driver/link.hpp"
#include "server/driver/status.hpp"
#include "server/run_trust.hpp"
#include "server/runtime/task.hpp"
#include "server/runtime/watch.hpp"
#include "support/error.hpp"

namespace push {
class PushService;
}

namespace run {

// How the driver supervisor paces its work (read only in driver mode).
using SupervisorTimings = driver::SupervisorTimings;

// The supervisor's timings of the run options: the shortened ones of tests,
// else the standard ones.
SupervisorTimings supervisor_timings(const config::RunArgs& args);

struct StartOptions {
  driver::DriverCommand driver_command;
  SupervisorTimings timings;
  config::RunArgs args;
};

// What a started server hands back: its tasks in start order and the sender of
// the shutdown signal, whose receivers every task holds.
struct Server {
  rt::watch::Sender<bool> shutdown;
  std::vector<rt::JoinHandle<void>> tasks;
  std::filesystem::path config_path;
  std::filesystem::path data_dir;
  std::optional<nlohmann::json> config_document;
  // The state file, the TLS material and the pairing service.
  Trust trust;
  // Where the listener is bound, e.g. "0.0.0.0:8000".
  std::string address;
  std::uint16_t port = 0;
  // The push service, and in native mode the job-event broadcast on which
  // the hub publishes.
  std::shared_ptr<push::PushService> push;
  std::optional<rt::broadcast::Sender<jobs::DriverEvent>> job_events;
  // In driver mode the channel to the driver program, which owns the
  // job-event broadcast there, and the link to the driver's state.
  std::optional<driver::channel::DriverChannel> driver_channel;
  std::optional<driver::DriverLink> link;
};

// The moment the server was first composed in this process.
std::chrono::steady_clock::time_point started_at();
// The same moment on the wall clock, milliseconds since the Unix epoch.
std::int64_t start_time_ms();

boost::asio::awaitable<support::Result<Server>> start(StartOptions options);

// Starts the server, serves until SIGTERM or SIGINT, then stops it in order.
boost::asio::awaitable<support::Result<void>> run_until_signal(config::RunArgs args);

// How long the stop waits for each task.
inline constexpr std::chrono::seconds kStopLimit{10};

// Raises the shutdown signal and awaits the tasks in start order, at most
// `limit` each; a task that overruns is left running.
boost::asio::awaitable<void> stop_tasks(rt::watch::Sender<bool>& shutdown, std::vector<rt::JoinHandle<void>>& tasks,
                                        std::chrono::steady_clock::duration limit = kStopLimit);

// The same for a whole server, which is then released.
boost::asio::awaitable<void> stop(Server server, std::chrono::steady_clock::duration limit = kStopLimit);

}  // namespace run
