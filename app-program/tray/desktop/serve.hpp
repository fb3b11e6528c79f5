#pragma once
// The menu-bar loop: on the main thread it builds the status item and its
// menu, starts the worker that owns the server, and then alternates between
// the platform's events, the menu's clicks and the worker's reports until the
// worker has ended.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/logging/logging.hpp"
#include "tray/desktop/menu.hpp"
#include "tray/desktop/messages.hpp"
#include "tray/desktop/worker.hpp"
#include "tray/strings.hpp"
#include "support/error.hpp"

namespace tray::desktop {

// How long one pass waits for the platform's events.
inline constexpr std::chrono::milliseconds kPumpTimeout{200};

// The desktop's side, touched only on the main thread. Besides the five
// operations of the status item's owner (login item, icon, event pump, modal
// warning, reveal in the file manager) it carries the status-item toolkit:
// showing the view (the first call creates the status item), the queue of
// menu clicks read without waiting, and the removal of the status item.
template <class P>
concept Platform = requires(P& p, bool enable, ServerState state, std::chrono::milliseconds timeout,
                            std::string_view text, const std::filesystem::path& path, const StatusView& view) {
  { p.set_login_item(enable) } -> std::same_as<support::Result<bool>>;
  { p.icon(state) } -> std::same_as<support::Result<std::vector<std::uint8_t>>>;
  // False when a quit was asked from outside since the last call.
  { p.pump(timeout) } -> std::same_as<bool>;
  { p.warn(text) } -> std::same_as<void>;
  { p.reveal(path) } -> std::same_as<void>;
  { p.in_bundle() } -> std::same_as<bool>;
  { p.login_item_enabled() } -> std::same_as<bool>;
  { p.show(view) } -> std::same_as<support::Result<void>>;
  { p.next_click() } -> std::same_as<std::optional<Item>>;
  { p.remove_status_item() } -> std::same_as<void>;
};

inline constexpr const char* kDesktopLog = "vantrel_core::tray::desktop";

template <Host H, Platform P>
support::Result<void> serve(H host, std::filesystem::path log_file, const strings::Texts& texts, P& platform) {
  StatusView view;
  const bool bundle = platform.in_bundle();
  view.menu = build_menu(texts, bundle, bundle && platform.login_item_enabled());
  auto first_icon = platform.icon(ServerState::Starting);
  if (!first_icon) return std::unexpected(std::move(first_icon.error()));
  view.icon = std::move(*first_icon);
  view.tooltip = status_line(texts, ServerState::Starting);
  if (auto shown = platform.show(view); !shown) return std::unexpected(std::move(shown.error()));

  auto [request_tx, request_rx] = unbounded_channel<Request>();
  auto [report_tx, report_rx] = unbounded_channel<Report>();
  std::thread thread;
  try {
    thread = std::thread(worker<H>, std::move(host), std::move(report_tx), std::move(request_rx), kStatusPeriod);
  } catch (const std::system_error&) {
    return support::fail("failed to spawn thread");
  }
  // A failure of the toolkit or the icon after the worker started ends the
  // loop and leaves the worker to end with the process.
  auto abandon = [&thread](support::Error e) -> support::Result<void> {
    thread.detach();
    return std::unexpected(std::move(e));
  };

  std::optional<Snapshot> shown;
  for (;;) {
    if (!platform.pump(kPumpTimeout)) (void)request_tx.send(Request::Quit);

    bool changed = false;
    while (auto click = platform.next_click()) {
      switch (*click) {
        case Item::Restart: (void)request_tx.send(Request::Restart); break;
        case Item::Pairing: (void)request_tx.send(Request::OpenPairingWindow); break;
        case Item::Logs: platform.reveal(log_file); break;
        case Item::Quit: (void)request_tx.send(Request::Quit); break;
        case Item::Login: {
          MenuEntry* login = find(view.menu, Item::Login);
          if (!login) break;
          // The toolkit flips a check item's mark on the click: the wanted
          // state is the opposite of the one shown before.
          const bool wanted = !login->checked;
          auto result = platform.set_login_item(wanted);
          if (result) {
            login->checked = *result;
          } else {
            LOG_WARN(kDesktopLog, "{}", result.error().chain());
            login->checked = !wanted;
          }
          changed = true;
          break;
        }
        case Item::Status: break;
      }
    }
    if (changed) {
      if (auto s = platform.show(view); !s) return abandon(std::move(s.error()));
    }

    for (;;) {
      auto next = report_rx.try_recv();
      if (std::holds_alternative<TimedOut>(next)) break;
      if (std::holds_alternative<Closed>(next)) {
        // The worker ended without saying so: it can report nothing more.
        thread.join();
        platform.remove_status_item();
        return support::fail("the server's worker ended unexpectedly");
      }
      const Report report = std::get<Report>(next);
      if (report.kind == Report::Kind::Refused) {
        platform.warn(texts.job_running);
        continue;
      }
      if (report.kind == Report::Kind::Ended) {
        thread.join();
        platform.remove_status_item();
        return {};
      }
      const Snapshot now{report.hosted, report.state};
      if (shown && *shown == now) continue;
      auto icon = platform.icon(now.state);
      if (!icon) return abandon(std::move(icon.error()));
      view.icon = std::move(*icon);
      apply_status(view, texts, now.hosted, now.state);
      if (auto s = platform.show(view); !s) return abandon(std::move(s.error()));
      shown = now;
    }
  }
}

}  // namespace tray::desktop
