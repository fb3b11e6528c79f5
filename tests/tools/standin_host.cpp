// The hand-over's test programs are macOS apps: installed in an app bundle,
// they take the macOS releases and hand over through the stand-in tools of
// this folder, as the app does on a Mac.
#include "server/update/host.hpp"

namespace update::host {

std::optional<Platform> platform() { return Platform::macos_arm64; }

}  // namespace update::host
