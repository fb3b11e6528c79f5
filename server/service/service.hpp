#pragma once
// The server as the logged-in user's launchd agent: install, uninstall,
// start, stop, and whether it starts at login. Everything goes through the
// system's launchctl, plutil and id (by the tool table) and one property
// list in the user's LaunchAgents folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/cli.hpp"
#include "server/config.hpp"
#include "support/error.hpp"

namespace service {

// The agent's command line: this program with "run" and the run options
// that differ from their defaults.
struct ServiceSpec {
  std::filesystem::path program;
  std::vector<std::string> args;

  static ServiceSpec make(const std::filesystem::path& program, const config::RunArgs& run,
                          const std::filesystem::path& config_path,
                          const std::optional<std::filesystem::path>& log_file);
  // The program followed by the arguments, as text.
  std::vector<std::string> command_line() const;
};

// Runs one action; what it tells goes to standard output.
support::Result<> execute(const Action& action, const config::RunArgs& run);

}  // namespace service

namespace service::launchd {

// "&", "<" and ">" as entities; nothing else changes.
std::string escape(std::string_view text);
// The property list of the agent.
std::string plist(const ServiceSpec& spec, std::string_view log_file, bool start_at_login);
// Runs launchctl with the arguments; "launchctl {args} failed" unless it exits with 0.
support::Result<> launchctl(const std::vector<std::string>& args);
support::Result<> bootstrap(const std::string& domain, const std::filesystem::path& plist_path);
// The words followed by the property list's path: one plutil call's arguments.
std::vector<std::string> plist_args(const std::filesystem::path& plist_path, std::vector<std::string> words);

}  // namespace service::launchd
