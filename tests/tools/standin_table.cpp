// The tool table of the test programs: every system tool is the stand-in of
// the same name in tests/tools, written for this machine.
#include <string>

#include "server/update/tools.hpp"

#ifndef VANTREL_STANDIN_DIR
#error "VANTREL_STANDIN_DIR names the folder of the stand-in tools"
#endif

namespace update::tools {

const char* path(Tool tool) {
  static const std::string paths[] = {
      std::string(VANTREL_STANDIN_DIR "/launchctl"), std::string(VANTREL_STANDIN_DIR "/plutil"),
      std::string(VANTREL_STANDIN_DIR "/id"),        std::string(VANTREL_STANDIN_DIR "/ps"),
      std::string(VANTREL_STANDIN_DIR "/open"),      std::string(VANTREL_STANDIN_DIR "/ditto"),
      std::string(VANTREL_STANDIN_DIR "/codesign"),
  };
  return paths[static_cast<int>(tool)].c_str();
}

}  // namespace update::tools
