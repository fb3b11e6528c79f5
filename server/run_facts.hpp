#pragma once
// Facts of the surroundings that the composition of the server needs.

#include <filesystem>
#include <string>
#include <vector>

#include "server/config.hpp"
#include "server/driver/command.hpp"
#include "server/update/layout.hpp"
#include "support/current_exe.hpp"
#include "support/error.hpp"

struct ifaddrs;

namespace run {

// The version this program reports (its health answer, --version, the
// updater). Defined alone and weak in program_version.cpp, so that a test
// program can link the same library under another version.
const char* program_version();

using support::current_exe;

// The folder of the configuration file in use; "." when the path has none.
std::filesystem::path data_dir_of(const config::RunArgs& args);

support::Result<driver::DriverCommand> driver_command(const config::RunArgs& args);

update::layout::Layout install_layout(const config::RunArgs& args);

std::string host_name();

// Every interface address but loopback, as text, in the order the system lists them.
std::vector<std::string> local_addresses();
// The addresses of an interface list as getifaddrs gives it, loopback left out.
std::vector<std::string> addresses_of(const ifaddrs* list);

}  // namespace run
