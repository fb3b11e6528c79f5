/*
 * Turns the end of an update into a push message for the paired devices. An outcome is built from
 * the pending install record by comparing versions, or directly through the two factories, and
 * travels over a broadcast channel to the notify coroutine. That loop logs it, renders it as a
 * notification and waits for the push to finish before it takes the next one.
 */
#include "server/update/outcome.hpp"

#include <random>

#include <fmt/format.h>

#include "json/value.hpp"
#include "server/logging/logging.hpp"
#include "server/push/service.hpp"
#include "server/runtime/select.hpp"

namespace update::outcome {

namespace outcome_detail {

// Puts a backslash before quotes and backslashes, so a"b comes out as "a\"b" and the end of the
// value stays visible in the log.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace outcome_detail

Outcome Outcome::after_restart(const settings::PendingInstall& record, std::string_view running_version) {
  // With a record from 0.6.0 to 0.7.0, a running 0.7.0 is installed; a running 0.6.0, or some
  // third version, counts as rolled back.
  if (running_version == record.to) return installed(record.from, record.to);
  return rolled_back(record.from, record.to);
}

push::Notification Outcome::notification(std::string_view machine) const {
  push::Notification n;
  const bool ok = kind == Kind::installed;
  n.title = ok ? "Server updated" : "Server update cancelled";
  if (!machine.empty()) n.title += fmt::format(" on {}", machine);
  n.body = ok ? fmt::format("Vantrel Server {} is installed and running.", to)
              : fmt::format("Version {} did not start properly, so version {} was put back. Nothing else changed.", to,
                            from);
  n.event = "update";
  n.collapse_id = "update";
  n.extra.emplace_back("outcome", json::Value(ok ? "installed" : "rolled-back"));
  n.extra.emplace_back("version", json::Value(to));
  n.extra.emplace_back("previousVersion", json::Value(from));
  if (!machine.empty()) n.extra.emplace_back("machine", json::Value(std::string(machine)));
  return n;
}

std::string Outcome::debug_text() const {
  return fmt::format("{} {{ from: {}, to: {} }}", kind == Kind::installed ? "Installed" : "RolledBack",
                     outcome_detail::quoted(from), outcome_detail::quoted(to));
}

boost::asio::awaitable<void> notify(rt::broadcast::Receiver<Outcome> outcomes,
                                    std::shared_ptr<const push::PushService> push, std::string machine,
                                    rt::watch::Receiver<bool> shutdown) {
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    auto got = co_await rt::next_unless_shutdown(outcomes, shutdown, coin);
    // An empty result means shutdown; a filled one holds either an outcome or the channel's error.
    if (!got) co_return;
    if (!*got) {
      if ((*got).error().closed()) co_return;
      continue;  // fell behind: the missed ones are gone
    }
    // The reference points into got, which lives in the coroutine frame until the end of this
    // pass, so it stays valid across the await below.
    const Outcome& o = **got;
    LOG_INFO("vantrel_core::update::outcome", "telling paired devices: {}", o.debug_text());
    auto telling = push->notify_except(o.notification(machine), {});
    (void)co_await std::move(telling);
  }
}

}  // namespace update::outcome
