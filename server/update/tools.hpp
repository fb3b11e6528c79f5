#pragma once
// The system programs the self-update and the service command run, each by
// the absolute path this build fixed. They are never looked up in the search
// path of the environment: a program planted there under the same name (a
// "codesign" that passes everything) must not run in place of the system's.
// Test builds link a table of their own, pointing at stand-ins.

#include <cstdint>
#include <string_view>

namespace update::tools {

enum class Tool : std::uint8_t { launchctl, plutil, id, ps, open, ditto, codesign };

// The program's name: "launchctl", "plutil", ...
std::string_view name(Tool tool);

// The absolute path this build runs the tool from: where macOS keeps it
// ("/bin/launchctl", "/bin/ps", "/usr/bin/" and the name for the others). A
// test program links another definition of it.
const char* path(Tool tool);

}  // namespace update::tools
