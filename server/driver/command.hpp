#pragma once
// The command line of the external machine driver program.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace driver {

struct DriverCommand {
  std::string program;
  std::vector<std::string> args;

  // The empty command (native mode): nothing is started from it.
  bool empty() const { return program.empty() && args.empty(); }

  // Splits the --driver text into words by the quoting rules of the POSIX shell.
  static support::Result<DriverCommand> parse(std::string_view text);

  friend bool operator==(const DriverCommand&, const DriverCommand&) = default;
};

}  // namespace driver
