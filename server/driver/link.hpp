#pragma once
// The one handle through which the rest of the server learns about the
// machine driver and asks things of it: its state and port, its job
// activity, the key that authenticates the server to it, restarts, and in
// native mode the native machine's health JSON. Copies share their values.
//
// Thread safety: distinct objects: safe; a shared object: safe, every query
// may be made from any task at once.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "server/driver/status.hpp"
#include "server/runtime/mpsc.hpp"
#include "server/runtime/watch.hpp"
#include "support/error.hpp"

namespace driver {

class DriverLink {
 public:
  // Driver mode: the other sides belong to the supervisor.
  DriverLink(std::string key, rt::watch::Receiver<DriverStatus> status, rt::watch::Receiver<bool> job_active,
             rt::mpsc::Sender<RestartReply> restart);
  // Native mode: always a running driver on port 0, no key, restarts do
  // nothing, and the native machine's health JSON.
  static DriverLink native(rt::watch::Receiver<json::Value> health);

  const std::string& key() const { return *key_; }
  DriverStatus status() const { return status_.borrow(); }
  // A receiver of its own, to wait for changes.
  rt::watch::Receiver<DriverStatus> status_receiver() const { return status_; }
  bool job_active() const;
  std::optional<json::Value> native_health() const;
  bool is_native() const { return static_cast<bool>(native_); }

  // Asks the supervisor for a restart and waits until a new driver process
  // has started.
  boost::asio::awaitable<support::Result<void>> restart() const;

 private:
  struct Native {
    rt::watch::Receiver<json::Value> health;
    std::shared_ptr<rt::watch::Sender<DriverStatus>> status_sender;
  };
  DriverLink(std::string key, rt::watch::Receiver<DriverStatus> status, rt::watch::Receiver<bool> job_active,
             rt::mpsc::Sender<RestartReply> restart, std::optional<Native> native);

  std::shared_ptr<const std::string> key_;
  rt::watch::Receiver<DriverStatus> status_;
  rt::watch::Receiver<bool> job_active_;
  rt::mpsc::Sender<RestartReply> restart_;
  std::optional<Native> native_;
};

}  // namespace driver
