#pragma once
// Keeps the machine driver program alive in driver mode: starts it with its
// port, key and settings, probes its health, publishes its state and job
// activity, restarts it with a back-off when it exits, never becomes ready,
// stops answering or has its channel session refused or broken, restarts it
// at once on request, and stops it at shutdown.
//
// Before a driver is first published as running, the listener on its port
// must be found to belong to the driver's own processes: the port was only
// free when it was chosen, and a running driver is sent the device registry,
// the key and the apps' tokens.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/driver/channel/channel.hpp"
#include "server/driver/command.hpp"
#include "server/driver/loopback.hpp"
#include "server/driver/status.hpp"
#include "server/process/child.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/watch.hpp"

namespace driver {

inline constexpr std::string_view kServerVersion = "0.6.0";

struct SupervisorSettings {
  DriverCommand command;
  std::vector<std::string> driver_args;
  std::string key;
  SupervisorTimings timings;
};

struct RunningDriver {
  process::Child child;
  std::uint16_t port = 0;
  std::uint64_t session = 0;
  std::optional<rt::oneshot::Sender<bool>> stop;
};

// Whether the listener on 127.0.0.1:`port` belongs to a process of the
// process group `group` (the driver and what it started).
bool port_held_by_group(std::uint16_t port, pid_t group);

class Supervisor {
 public:
  Supervisor(SupervisorSettings settings, rt::watch::Sender<DriverStatus> status, rt::watch::Sender<bool> job_active,
             rt::mpsc::Receiver<RestartReply> restart, channel::DriverChannel channel);

  // Starts one driver process with its session on the channel.
  support::Result<RunningDriver> start();

  // The supervisor's task; ends only through the shutdown signal.
  static boost::asio::awaitable<void> run(std::unique_ptr<Supervisor> self, rt::watch::Receiver<bool> shutdown);

 private:
  enum class Outcome { exited, unhealthy, shutdown, restart_requested };
  boost::asio::awaitable<Outcome> supervise(RunningDriver& driver, rt::watch::Receiver<bool>& shutdown);
  boost::asio::awaitable<void> stop_child(RunningDriver& driver);
  struct Probe {
    bool good = false;
  };
  boost::asio::awaitable<Probe> probe(std::uint16_t port);

  loopback::Client client_;
  SupervisorSettings settings_;
  std::vector<RestartReply> restart_waiters_;
  rt::watch::Sender<DriverStatus> status_;
  rt::watch::Sender<bool> job_active_;
  rt::mpsc::Receiver<RestartReply> restart_;
  bool restart_open_ = true;
  std::uint64_t runs_ = 0;
  channel::DriverChannel channel_;
};

// Logs the driver's standard error, one warning per line, to its end.
boost::asio::awaitable<void> log_output(process::Fd stream);

}  // namespace driver
