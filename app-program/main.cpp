// vantrel-app: the server in this process, behind a status item in the menu
// bar (on a system without one, behind the headless desktop of tray/).

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "server/cli.hpp"
#include "tray/app.hpp"

namespace {

// A write to a closed connection must fail with an error rather than end the
// process, and a standard stream that was closed must not be reused by the
// first file the server opens.
void prepare_app_process() {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
  // avahi's DNS-SD compatibility library warns on standard error of every
  // program that uses it unless told not to. Set before any thread starts.
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
#endif
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    }
  }
}

void write_all_to(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_app_process();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = config::parse_run_options(args, "vantrel-app", tray::app::kAbout);
  if (const auto* exit = std::get_if<config::ParseExit>(&parsed)) {
    write_all_to(1, exit->out);
    write_all_to(2, exit->err);
    return exit->status;
  }
  auto result = tray::app::run(std::get<config::RunArgs>(parsed));
  if (!result) {
    write_all_to(2, result.error().report() + "\n");
    return 1;
  }
  return 0;
}
