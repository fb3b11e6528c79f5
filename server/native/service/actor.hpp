#pragma once
// The machine-service actor: one task that owns the hub and takes every input
// about the machine, one at a time, in arrival order. After each input and each
// tick of a one-second timer it flushes: it starts the blocking work the hub
// queued (on the blocking pool, results come back as inputs), sends the queued
// socket events, and republishes the health, the served program and the open
// port. It never waits on files, ports or threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/native/service/hub_port.hpp"
#include "server/native/service/opener.hpp"
#include "server/runtime/watch.hpp"

namespace native::service {

// A pending pairing request as the apps are told of it.
struct PendingPairing {
  std::string request_id;
  bool waiting = false;
  json::Value payload;  // the "pair:request" payload
};

// What the actor needs of the pairing service.
class Pairing {
 public:
  virtual ~Pairing() = default;
  virtual std::optional<PendingPairing> pending() const = 0;
  virtual std::vector<std::string> device_ids() const = 0;
};

using PortLister = std::function<PortsResult()>;

// True once the shutdown signal is raised or its sender is gone. Read from the
// value rather than from a completed wait: a wait that completes at the same
// moment as the other side of a `||` has its result thrown away.
inline bool stopping(const rt::watch::Receiver<bool>& shutdown) {
  auto changed = shutdown.has_changed();
  return !changed || shutdown.borrow();
}

// The values the actor publishes; readers hold receivers of the same watches.
struct Publishers {
  rt::watch::Sender<json::Value> health;
  rt::watch::Sender<Served> served;
  rt::watch::Sender<std::optional<std::string>> open_port;
};

class Actor {
 public:
  Actor(std::unique_ptr<HubPort> hub, Machine machine, Opener opener, PortLister lister,
        std::shared_ptr<const Pairing> pairing, Publishers publishers);

  // The task body: ends at shutdown (closing an open link first) or when every
  // Machine is gone.
  static boost::asio::awaitable<void> run(std::unique_ptr<Actor> actor, rt::mpsc::Receiver<Input> inputs,
                                          rt::watch::Receiver<bool> shutdown);

  void handle(Input input);
  void flush();
  void emit_to(const std::string& socket_id, std::string_view event, json::Value payload);
  // One event to every socket.
  void emit_to_all(const SharedEvent& shared);
  void pairing_changed();
  void open(const std::string& port, const ConnectionOptions& options);
  void opened(const std::string& port, const ConnectionOptions& options, TransportResult result);

  // How long a stop waits for the open connection to end in order (after
  // that it is cut) and, in all, for the run it ended to be in the history.
  struct StopLimits {
    std::chrono::milliseconds connection{5000};
    std::chrono::milliseconds total{8000};
  };
  void set_stop_limits(StopLimits limits) { stop_limits_ = limits; }

  HubPort& hub() { return *hub_; }
  std::uint64_t connections() const { return connections_; }

 private:
  struct Socket {
    std::shared_ptr<Sockets> handle;
    std::string device_id;
  };

  // The loop of `run`, which wakes it for its ticks and its shutdown.
  static boost::asio::awaitable<void> serve(std::unique_ptr<Actor> actor, rt::mpsc::Receiver<Input> inputs,
                                            rt::watch::Receiver<bool> shutdown);
  // The stop at shutdown: the hub ends its connection and run, and the task
  // takes only what that brings back until the hub has nothing left.
  boost::asio::awaitable<void> stop(rt::mpsc::Receiver<Input>& inputs);
  // Runs `job` on the blocking pool and sends what it returns.
  void start_blocking(std::move_only_function<void()> job);

  std::unique_ptr<HubPort> hub_;
  std::unordered_map<std::string, Socket> sockets_;
  std::optional<std::string> announced_pairing_;
  std::uint64_t connections_ = 0;
  Machine machine_;
  Opener opener_;
  PortLister lister_;
  std::shared_ptr<const Pairing> pairing_;
  Publishers publishers_;
  StopLimits stop_limits_;
  std::optional<std::uint64_t> published_generation_;
  std::optional<std::optional<std::string>> published_loaded_;
  // Answers to uploads, sent once the state they changed is published, so
  // that a request made right after the answer sees the uploaded job.
  std::shared_ptr<std::vector<std::move_only_function<void()>>> held_answers_ =
      std::make_shared<std::vector<std::move_only_function<void()>>>();
};

}  // namespace native::service
