#pragma once
// The command line of vantrel-core (and the run options vantrel-app shares).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/config.hpp"

namespace service {
enum class Switch { on, off };
struct Install {
  bool no_autostart = false;
};
struct Uninstall {};
struct Start {};
struct Stop {};
struct Autostart {
  Switch state = Switch::on;
};
using Action = std::variant<Install, Uninstall, Start, Stop, Autostart>;
}  // namespace service

namespace config {

namespace command {
struct Run {};
struct Pair {
  std::uint16_t port = 8000;
};
struct Service {
  service::Action action;
};
struct UpdateApply {
  std::optional<std::filesystem::path> plan;
  bool windows_task = false;
};
}  // namespace command
using Command = std::variant<command::Run, command::Pair, command::Service, command::UpdateApply>;

struct Cli {
  RunArgs run;
  std::optional<Command> command;
};

// The parse ended the program: help, version or a usage error.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& argv);

// The run options alone, as the whole command line of a program (the menu-bar app).
std::variant<RunArgs, ParseExit> parse_run_options(const std::vector<std::string>& argv,
                                                   const std::string& name, const std::string& about);

}  // namespace config
