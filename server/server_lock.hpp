#pragma once
// The single-instance lock of the menu-bar app: an advisory lock on
// "vantrel-app.lock" in the data folder, whose text names its holder. The
// client app on the same Mac takes the same lock as "mac-app" when it drives
// the machine itself.

#include <filesystem>
#include <variant>

#include "support/error.hpp"

namespace server_lock {

enum class Holder { ServerApp, MacApp, Other };

// The lock, held while this value lives (its file stays open).
class Acquired {
 public:
  explicit Acquired(int fd) : fd_(fd) {}
  Acquired(Acquired&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Acquired& operator=(Acquired&& other) noexcept;
  Acquired(const Acquired&) = delete;
  Acquired& operator=(const Acquired&) = delete;
  ~Acquired();

 private:
  int fd_ = -1;
};

struct Busy {
  Holder holder = Holder::Other;
};

using Outcome = std::variant<Acquired, Busy>;

inline constexpr const char* kLockFile = "vantrel-app.lock";

// Takes the lock in `folder`, writing "mac-app" when `as_client_app`, else
// "server-app"; Busy with the holder its text names when another has it.
support::Result<Outcome> acquire(const std::filesystem::path& folder, bool as_client_app);

// The holder a lock file's text names.
Holder holder_of(std::string_view text);

}  // namespace server_lock
