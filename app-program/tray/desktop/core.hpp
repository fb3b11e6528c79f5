#pragma once
// The in-process server host: its own multi-threaded runtime, the run options
// and, while it hosts one, the running server. Built once by the start-up,
// then moved into the worker thread, the only thread that touches it.

#include <memory>

#include "server/config.hpp"
#include "tray/desktop/worker.hpp"
#include "support/error.hpp"

namespace tray::desktop {

class Core {
 public:
  // Makes the runtime; fails with its error.
  static support::Result<Core> make(config::RunArgs args);

  Core(Core&&) noexcept;
  Core& operator=(Core&&) noexcept;
  ~Core();

  // Starts the server unless one is hosted; a failure is logged and leaves
  // none hosted.
  void start();
  // Stops the hosted server, each of its tasks waited for at most 10 s.
  void stop();
  // Hosted: the driver state, without a request. Not hosted: whatever
  // answers GET /api/health on the configured port.
  Snapshot snapshot() const;
  // POST /api/pair/window/open on the configured port; a failure is logged.
  void open_pairing_window() const;
  bool job_running() const;
  bool hosted() const;

  // The port the hosted server listens on (the configured one unless that
  // was 0); 0 when none is hosted.
  std::uint16_t listening_port() const;

 private:
  struct Impl;
  explicit Core(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

static_assert(Host<Core>);

// The state a health answer's JSON body tells.
ServerState state_of_health(std::string_view body);

}  // namespace tray::desktop
