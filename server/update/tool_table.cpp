// The system's own tools, and the system this program was built for. Kept
// alone in this file and weak, so that a test program links its table of
// stand-ins and its own system instead, without a second build of the
// library.
#include "server/update/host.hpp"
#include "server/update/tools.hpp"

namespace update::tools {

[[gnu::weak]] const char* path(Tool tool) {
  switch (tool) {
    case Tool::launchctl: return "/bin/launchctl";
    case Tool::plutil: return "/usr/bin/plutil";
    case Tool::id: return "/usr/bin/id";
    case Tool::ps: return "/bin/ps";
    case Tool::open: return "/usr/bin/open";
    case Tool::ditto: return "/usr/bin/ditto";
    case Tool::codesign: return "/usr/bin/codesign";
  }
  return "";
}

}  // namespace update::tools

namespace update::host {

[[gnu::weak]] std::optional<Platform> platform() {
#if defined(__APPLE__) && defined(__aarch64__)
  return Platform::macos_arm64;
#elif defined(__APPLE__)
  return Platform::macos_x64;
#elif defined(__linux__) && defined(__x86_64__)
  return Platform::linux_x64;
#elif defined(__linux__) && defined(__aarch64__)
  return Platform::linux_arm64;
#else
  return std::nullopt;
#endif
}

}  // namespace update::host
