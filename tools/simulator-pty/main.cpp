// vantrel-simulator-pty: the simulated Grbl machine behind a pseudo-terminal.
// Prints the terminal's device path, then serves until SIGINT or SIGTERM.
//
//   vantrel-simulator-pty [--time-scale 1.0] [--link /tmp/grbl]
//   socat READLINE FILE:/tmp/grbl,raw,echo=0
//
// Lines end with a line feed; a carriage return alone ends nothing (a
// terminal program whose Enter sends CR needs it mapped to CR LF).

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "server/simulator/pty_bridge.hpp"
#include "server/simulator/simulated.hpp"

int main(int argc, char** argv) {
  CLI::App app{"The simulated Grbl 1.1 machine on a pseudo-terminal"};
  double time_scale = 1.0;
  std::string link;
  app.add_option("--time-scale", time_scale, "Simulated seconds per real second (0 stops time)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--link", link, "Also reach the terminal through this symbolic link");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken by sigwait below, not by the copying threads.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto bridge = simulator::PtyBridge::open(simulator::Simulated::create(time_scale));
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().report().c_str());
    return 1;
  }
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink((*bridge)->device(), link, ec);
    if (ec) {
      std::fprintf(stderr, "Error: cannot link %s to %s: %s\n", link.c_str(), (*bridge)->device().c_str(),
                   ec.message().c_str());
      return 1;
    }
  }
  std::printf("%s\n", (*bridge)->device().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  bridge->reset();
  if (!link.empty()) {
    std::error_code ec;
    std::filesystem::remove(link, ec);
  }
  return 0;
}
