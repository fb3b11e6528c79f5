#pragma once
// The macOS side of a self-update: how the running server is stopped and
// started (as the launchd agent or as the menu-bar app), unpacking and
// checking a downloaded app, and starting the update helper. Every system
// program runs through the tool table and `platform_unix::run`.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/update/handover.hpp"

namespace update::platform_macos {

// Fixed values of this product, settings of the build.
#ifndef VANTREL_SERVICE_LABEL
#define VANTREL_SERVICE_LABEL "app.vantrel.server"
#endif
#ifndef VANTREL_BUNDLE_ID
#define VANTREL_BUNDLE_ID "app.vantrel.server"
#endif
#ifndef VANTREL_TEAM_ID
#define VANTREL_TEAM_ID "V4NTR3L5RV"
#endif
inline constexpr std::string_view kServiceLabel = VANTREL_SERVICE_LABEL;
inline constexpr std::string_view kBundleId = VANTREL_BUNDLE_ID;
inline constexpr std::string_view kTeamId = VANTREL_TEAM_ID;

// Every tool run's limit.
inline constexpr std::chrono::seconds kToolLimit{120};

// The strategy for a program at `executable`, with "XPC_SERVICE_NAME" (or
// none) and its own arguments.
std::expected<handover::Strategy, std::string> choose_strategy(const std::filesystem::path& executable,
                                                               const std::optional<std::string>& xpc_service,
                                                               const std::vector<std::string>& args);

// "-n", "-a", the bundle, and "--args" with the arguments when there are any.
std::vector<std::string> open_args(const std::filesystem::path& bundle, const std::vector<std::string>& args);

// The one "*.app" folder at the top of `folder`.
std::expected<std::filesystem::path, std::string> single_app(const std::filesystem::path& folder);

// The rest of the first line starting with "key=", trimmed.
std::optional<std::string> codesign_field(std::string_view text, std::string_view key);
std::expected<void, std::string> check_signature(std::string_view details, std::string_view team);
std::expected<void, std::string> check_info(std::string_view info_plist, std::string_view version);
std::expected<void, std::string> check_bundle_version(const std::filesystem::path& app, std::string_view version);
// The string value after <key>key</key>; entities are not decoded.
std::optional<std::string> plist_string(std::string_view xml, std::string_view key);

// The pid in the output of "launchctl print".
std::optional<pid_t> launchd_pid(std::string_view print_output);
// The pids of "ps -axo pid=,uid=,command=" output whose command is the
// executable (alone or followed by a blank and arguments) and whose user is
// `uid`: another user's copy of the app is never signalled.
std::vector<pid_t> pids_running(std::string_view ps_output, const std::filesystem::path& executable, uid_t uid);

}  // namespace update::platform_macos

namespace update::system {

// Unpacks the archive into "<staging>/unpacked" and checks the one app in it:
// a valid deep signature by `team` for this product. A refused app leaves no
// "unpacked" folder behind.
std::expected<std::filesystem::path, std::string> stage(const std::filesystem::path& archive,
                                                        const std::filesystem::path& staging, std::string_view team);

class MacOs final : public handover::Handover {
 public:
  std::expected<handover::Strategy, std::string> strategy() const override;
  std::expected<std::filesystem::path, std::string> stage_app(const std::filesystem::path& archive,
                                                              const std::filesystem::path& staging) const override;
  std::expected<void, std::string> launch(const std::filesystem::path& helper,
                                          const std::filesystem::path& plan_file) const override;
};

// Stopping and starting the server as the plan's strategy says.
struct Strategies {
  static std::expected<void, std::string> stop(const handover::Plan& plan);
  static std::expected<void, std::string> start(const handover::Plan& plan);
};

}  // namespace update::system
