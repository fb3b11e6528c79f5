#pragma once
// How this copy of the server is installed: inside a macOS app bundle, in a
// versioned folder with a "current" link, or in a way it must not update.

#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>
#include <optional>
#include <string>
#include <variant>

#include "server/update/names.hpp"
#include "support/error.hpp"

namespace tray {
// True when the executable lies at <bundle>.app/Contents/MacOS/<program>.
bool in_app_bundle(const std::filesystem::path& executable);
}  // namespace tray

namespace update::link {
support::Result<std::filesystem::path> resolve(const std::filesystem::path& link);
std::optional<std::string> target_name(const std::filesystem::path& link);
// Points the link at `target` in one rename, so readers see the old or the new target.
support::Result<void> switch_to(const std::filesystem::path& link, const std::string& target);
}  // namespace update::link

namespace update::layout {

struct MacApp {
  std::filesystem::path bundle;
  std::filesystem::path driver;  // the "driver" folder inside the data folder
};
struct Versions {
  std::filesystem::path root;  // holds "versions" and "current"
};
struct Unmanaged {
  std::string reason;
};
using Layout = std::variant<MacApp, Versions, Unmanaged>;

std::optional<std::filesystem::path> mac_bundle(const std::filesystem::path& executable);

Layout detect(const std::filesystem::path& executable, bool on_macos,
              const std::filesystem::path& data_folder);

// Copies `source` to the destination through "<destination>.partial", mode 0755.
support::Result<void> install_file(const std::filesystem::path& source,
                                   const std::filesystem::path& destination);

support::Result<std::filesystem::path> install_mac_driver(const std::filesystem::path& driver_folder,
                                                          const std::string& version,
                                                          const std::filesystem::path& source);

// True when it copied the shipped driver in (and switched "current" to it).
support::Result<bool> seed_mac_driver(const std::filesystem::path& driver_folder,
                                      const std::filesystem::path& source, const std::string& version);

// What is installed: the version manifests are compared with, and each
// installed component's version ("installer" is never reported).
struct Installed {
  std::string version;
  std::map<Component, std::string> components;  // in component order
  std::vector<std::pair<Component, std::string>> list() const;
};

// The components of a build, in order, "installer" included.
std::vector<Component> platform_components(Platform platform);

Installed installed(const Layout& layout, Platform platform, const std::string& running_version);

// "components.json" of a version folder: the keys that name components, with
// their texts; the empty map when the file cannot be read or holds anything
// but an object of texts.
std::map<Component, std::string> read_components(const std::filesystem::path& version_folder);

// The file a component's program has in a version folder ("vantrel-core",
// "vantrel-driver", ...; ".exe" on Windows builds).
std::string component_file(Component component, Platform platform);

// Builds root/versions/<new_version> from root/versions/<current>: the staged
// files copied in, every other file hard-linked (copied where that fails),
// "components.json" written, all in a hidden ".<new>.partial" folder that is
// renamed into place last. Refuses to rebuild the version in use.
support::Result<std::filesystem::path> build_version(
    const std::filesystem::path& root, const std::string& current, const std::string& new_version, Platform platform,
    const std::vector<std::pair<Component, std::filesystem::path>>& staged,
    const std::map<Component, std::string>& components);

// Recreates the tree of `source` in `destination` with hard links, leaving
// out the top-level names in `skip`.
support::Result<void> link_or_copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const std::vector<std::string>& skip);

// Removes every version folder in `folder` except keep_a, keep_b and "current";
// other names are left alone.
void prune(const std::filesystem::path& folder, const std::string& keep_a, const std::string& keep_b);

// The driver program to run for a layout.
std::optional<std::filesystem::path> driver_for(const Layout& layout,
                                                const std::optional<std::filesystem::path>& shipped,
                                                const std::string& version);

}  // namespace update::layout

namespace update::windows_task {
// Writes "manifest.json" and "manifest.json.sig" into the folder (made first).
support::Result<> stage_manifest(const std::filesystem::path& folder, std::string_view manifest,
                                 std::string_view signature);
}  // namespace update::windows_task
