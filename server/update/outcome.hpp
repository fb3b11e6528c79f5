#pragma once
// How an update ended, told to the paired devices: a server replaced by its
// update learns the outcome from the install it finds recorded after its
// restart; a driver replaced in place reports it at once.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/push/types.hpp"
#include "server/runtime/broadcast.hpp"
#include "server/runtime/watch.hpp"
#include "server/update/settings.hpp"

namespace push {
class PushService;
}

namespace update::outcome {

struct Outcome {
  enum class Kind : std::uint8_t { installed, rolled_back };
  Kind kind = Kind::installed;
  std::string from;
  std::string to;

  static Outcome installed(std::string from, std::string to) { return {Kind::installed, std::move(from), std::move(to)}; }
  static Outcome rolled_back(std::string from, std::string to) {
    return {Kind::rolled_back, std::move(from), std::move(to)};
  }
  // Installed when the running version is the record's `to`, byte for byte.
  static Outcome after_restart(const settings::PendingInstall& record, std::string_view running_version);

  // The push notification for the outcome ("Server updated on …").
  push::Notification notification(std::string_view machine) const;
  // Installed { from: "0.6.0", to: "0.7.0" }
  std::string debug_text() const;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Tells every outcome to the paired devices, one at a time, until the
// shutdown watch changes or the channel closes.
boost::asio::awaitable<void> notify(rt::broadcast::Receiver<Outcome> outcomes,
                                    std::shared_ptr<const push::PushService> push, std::string machine,
                                    rt::watch::Receiver<bool> shutdown);

}  // namespace update::outcome
