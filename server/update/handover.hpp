#pragma once
// The hand-over of an application update to the helper copy of vantrel-core:
// the plan file that tells the helper everything, the switch that moves the
// installation to the new version and back, the preparation of the helper
// copy, the verdict the helper leaves for the restarted server, and the
// platform's side of it all (`Handover`).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "server/update/settings.hpp"
#include "support/error.hpp"

namespace update::handover {

struct LinkSwitch {
  std::filesystem::path link;
  std::filesystem::path from;
  std::filesystem::path to;
  friend bool operator==(const LinkSwitch&, const LinkSwitch&) = default;
};

struct BundleSwap {
  std::filesystem::path installed;  // where the running bundle is and the new one must be
  std::filesystem::path staged;     // where the new bundle waits, unpacked and checked
  std::filesystem::path previous;   // where the running bundle waits while the new one runs
  friend bool operator==(const BundleSwap&, const BundleSwap&) = default;
};

struct Switch {
  std::vector<LinkSwitch> links;
  std::optional<BundleSwap> bundle;

  // Bundle first (previous cleared, installed → previous, staged →
  // installed), then each link to its `to` target; stops at the first failure.
  support::Result<> forward() const;
  // Every step tried: links back to `from` in reverse order, then the bundle
  // back when it was moved; the first error met is the result.
  support::Result<> backward() const;
  friend bool operator==(const Switch&, const Switch&) = default;
};

namespace strategy {
struct Systemd {
  std::string unit;
  friend bool operator==(const Systemd&, const Systemd&) = default;
};
struct Launchd {
  std::string label;
  friend bool operator==(const Launchd&, const Launchd&) = default;
};
struct MacApp {
  std::filesystem::path bundle;
  std::vector<std::string> args;
  friend bool operator==(const MacApp&, const MacApp&) = default;
};
struct WindowsTask {
  std::string name;
  friend bool operator==(const WindowsTask&, const WindowsTask&) = default;
};
}  // namespace strategy
using Strategy = std::variant<strategy::Systemd, strategy::Launchd, strategy::MacApp, strategy::WindowsTask>;

// "systemd", "launchd", "mac-app" or "windows-task".
std::string_view kind_name(const Strategy& strategy);

struct ApplyTimings {
  std::chrono::nanoseconds stop_within = std::chrono::seconds(60);
  std::chrono::nanoseconds healthy_within = std::chrono::seconds(60);
  std::chrono::nanoseconds stable_for = std::chrono::seconds(60);
  std::chrono::nanoseconds poll_every = std::chrono::seconds(1);
  friend bool operator==(const ApplyTimings&, const ApplyTimings&) = default;
};

struct Plan {
  std::string from_version;
  std::string to_version;
  std::string expected_core_version;
  Switch switch_;
  Strategy strategy;
  std::uint32_t pid = 0;  // the writer's, for information only
  std::uint16_t health_port = 0;
  std::filesystem::path settings_file;
  std::optional<std::filesystem::path> log_file;
  ApplyTimings timings;

  // The file's text: two spaces of indent, members in the order above.
  // Fails when a path is not valid UTF-8.
  support::Result<std::string> to_text() const;
  static support::Result<Plan> from_text(std::string_view text);

  static support::Result<Plan> read(const std::filesystem::path& path);
  // Owner-only, replaced in one step, parent folders made.
  support::Result<> write(const std::filesystem::path& path) const;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// The plan's file name in the update folder.
inline constexpr const char* kPlanFile = "plan.json";

// Renames, or across file systems copies through "<destination>.partial".
support::Result<> move_or_copy(const std::filesystem::path& source, const std::filesystem::path& destination);
// The folder with permissions, links recreated as links; the destination must not exist.
support::Result<> copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Installs a copy of the running program into the helper folder under its
// own name; gives the copy's path.
support::Result<std::filesystem::path> prepare_helper(const std::filesystem::path& program,
                                                      const std::filesystem::path& helper_folder);

// What the update-apply run ended with, left beside the plan so that the
// server started after it (or the updater of the next start) can tell it
// without guessing from versions alone.
struct Verdict {
  enum class End : std::uint8_t { up, not_stopped, rolled_back };
  End end = End::up;
  std::string from_version;
  std::string to_version;
  std::string reason;  // empty when up
  std::string at;      // ISO 8601 UTC
  friend bool operator==(const Verdict&, const Verdict&) = default;
};
// "installed", "not-stopped" or "rolled-back".
std::string_view end_name(Verdict::End end);
inline constexpr const char* kVerdictFile = "apply-result.json";
// The verdict's place for a plan file: beside it.
std::filesystem::path verdict_path(const std::filesystem::path& plan_file);
support::Result<> write_verdict(const std::filesystem::path& path, const Verdict& verdict);
support::Result<Verdict> read_verdict(const std::filesystem::path& path);

// The update-apply run holds this file beside the plan locked from its start
// until its verdict is written: a server started meanwhile tells from it
// whether a helper is still at work, or is gone (killed, or the computer
// restarted) and will never leave a verdict.
inline constexpr const char* kRunLockFile = "update-apply.lock";
std::filesystem::path run_lock_path(const std::filesystem::path& plan_file);

// The lock of a run, released when this goes (or the process ends, however).
class RunLock {
 public:
  // Fails when another process holds it.
  static support::Result<RunLock> take(const std::filesystem::path& path);
  RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether some process holds the run lock at this moment.
bool run_lock_held(const std::filesystem::path& path);

// The platform's side of a self-update.
class Handover {
 public:
  virtual ~Handover() = default;
  // How the running server is stopped and started again, or why it cannot be.
  virtual std::expected<Strategy, std::string> strategy() const = 0;
  // Unpacks and verifies a downloaded app; the verified app's path.
  virtual std::expected<std::filesystem::path, std::string> stage_app(const std::filesystem::path& archive,
                                                                      const std::filesystem::path& staging) const = 0;
  // Starts the update helper on the plan; it is not waited for.
  virtual std::expected<void, std::string> launch(const std::filesystem::path& helper,
                                                  const std::filesystem::path& plan_file) const = 0;
  virtual bool installs_core_in_place() const { return false; }
  virtual std::expected<void, std::string> install_core(const std::filesystem::path& staged) const;
  virtual std::vector<settings::Failure> recorded_failures() const { return {}; }
};

}  // namespace update::handover
