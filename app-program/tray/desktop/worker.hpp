#pragma once
// The worker thread's body: it owns the in-process server host, starts the
// server, reports its state after every request and every 2 s without one,
// and carries out the menu's requests, refusing a restart or a quit while a
// hosted server runs a job.

#include <chrono>
#include <concepts>

#include "tray/desktop/messages.hpp"

namespace tray::desktop {

struct Snapshot {
  bool hosted = false;
  ServerState state = ServerState::Stopped;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// What the worker drives; `Core` is the real one. Every operation finishes
// its work before it returns and reports no error (failures are logged or
// become a state).
template <class H>
concept Host = requires(H& host, const H& shown) {
  { host.start() } -> std::same_as<void>;
  { host.stop() } -> std::same_as<void>;
  { shown.snapshot() } -> std::same_as<Snapshot>;
  { shown.open_pairing_window() } -> std::same_as<void>;
  // True only while a server is hosted and its machine runs a job.
  { shown.job_running() } -> std::same_as<bool>;
};

inline constexpr std::chrono::seconds kStatusPeriod{2};

template <Host H>
void worker(H host, Sender<Report> reports, Receiver<Request> requests,
            std::chrono::steady_clock::duration period = kStatusPeriod) {
  host.start();
  for (;;) {
    const Snapshot now = host.snapshot();
    if (!reports.send(Report::status(now.hosted, now.state))) break;
    auto next = requests.recv_until(std::chrono::steady_clock::now() + period);
    if (std::holds_alternative<TimedOut>(next)) continue;
    if (std::holds_alternative<Closed>(next)) break;
    const Request request = std::get<Request>(next);
    if (request == Request::OpenPairingWindow) {
      host.open_pairing_window();
      continue;
    }
    if (host.job_running()) {
      (void)reports.send(Report::refused());
      continue;
    }
    if (request == Request::Quit) break;
    host.stop();
    host.start();
  }
  host.stop();
  (void)reports.send(Report::ended());
}

}  // namespace tray::desktop
