#include "server/process_start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace process_start {

void prepare() {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
  // avahi's DNS-SD compatibility library, which carries the mDNS announcement
  // here, writes a warning of its own to the standard error of every program
  // that uses it unless told not to. Set before any thread starts.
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

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace process_start
