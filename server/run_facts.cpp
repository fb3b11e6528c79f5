/*
 * Works out, from the run arguments and the operating system, which folder holds the data, which
 * driver program to run, how this program is installed, and what the host is called and reachable
 * at. The driver search needs the install layout, which in turn needs the data folder unless one
 * is given outright. Nothing is kept here between calls.
 */
#include "server/run_facts.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "server/update/host.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace run {

fs::path data_dir_of(const config::RunArgs& args) {
  // Trailing separators and "." components name no folder of their own.
  std::string text = args.config_path().native();
  // "/srv/a/./" loses its "/", then its "/.", and becomes "/srv/a", whose parent is "/srv". The
  // size check keeps a lone "/" whole.
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) {
    text.resize(text.size() - (text.ends_with('/') ? 1 : 2));
  }
  const fs::path path(text);
  if (!path.has_relative_path()) return fs::path(".");  // "/" or the empty path
  return path.parent_path();
}

support::Result<driver::DriverCommand> driver_command(const config::RunArgs& args) {
  if (args.machine == config::MachineMode::native) return driver::DriverCommand{};
  if (args.driver) return driver::DriverCommand::parse(*args.driver);
  // Reached only in driver mode without --driver, so install_layout cannot take its command-line
  // branch here.
  auto program = update::layout::driver_for(install_layout(args), config::bundled_driver(), program_version());
  if (!program) {
    return support::fail("no machine driver: install vantrel-driver next to this program, or pass --driver");
  }
  return driver::DriverCommand{program->native(), {}};
}

update::layout::Layout install_layout(const config::RunArgs& args) {
  using update::layout::Unmanaged;
  if (args.app_hosted) return Unmanaged{"the app the core runs in updates it"};
  if (args.driver) return Unmanaged{"the driver is given on the command line"};
  auto exe = current_exe();
  if (!exe) return Unmanaged{fmt::format("cannot tell where this program is: {}", exe.error().message())};
  const fs::path data = args.data_folder_override ? *args.data_folder_override : data_dir_of(args);
  return update::layout::detect(*exe, update::host::is_macos(), data);
}


std::string host_name() {
  // HOST_NAME_MAX is not in every system's headers (macOS lacks it); 255 is
  // the longest name a DNS host name may have.
  char buffer[256] = {};
  // POSIX leaves open whether a truncated name ends in a null byte. The last byte of the zeroed
  // buffer is never offered, so the text is always terminated.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "vantrel";
  return support::lossy_utf8(buffer);
}

std::vector<std::string> local_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  auto out = addresses_of(list);
  freeifaddrs(list);
  return out;
}

std::vector<std::string> addresses_of(const ifaddrs* list) {
  std::vector<std::string> out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface may be listed without an address.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // The whole 127 block is loopback, not one address: 0x7F000101 in host order, shifted right
      // by 24 bits, is 127.
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

}  // namespace run
