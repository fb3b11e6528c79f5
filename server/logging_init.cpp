// Setting up the logger is also the moment the crash handler is installed:
// composed here, so that the logger knows nothing of the crash handler, which
// writes its reports through it.

#include "server/crash/crash.hpp"
#include "server/logging/logging.hpp"

namespace logging {

void init(std::uint8_t verbosity, std::optional<std::filesystem::path> log_file) {
  const bool to_file = log_file.has_value();
  if (!install_logger(verbosity, std::move(log_file))) crash::panic("Unable to install global subscriber");
  crash::install(to_file);
  crash::run_self_test();
}

}  // namespace logging
