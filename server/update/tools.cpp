/*
 * Gives each Tool its bare program name; a value outside the enumerators falls through to an empty
 * string.
 */
#include "server/update/tools.hpp"

namespace update::tools {

std::string_view name(Tool tool) {
  switch (tool) {
    case Tool::launchctl: return "launchctl";
    case Tool::plutil: return "plutil";
    case Tool::id: return "id";
    case Tool::ps: return "ps";
    case Tool::open: return "open";
    case Tool::ditto: return "ditto";
    case Tool::codesign: return "codesign";
  }
  return "";
}

}  // namespace update::tools
