// The system's own tools. Kept alone in this file and weak, so that a test
// program links its table of stand-ins instead, without a second build of
// the library.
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
