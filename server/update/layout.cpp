/*
 * Works out from the executable's path how the server is installed, and does the file work of an
 * update on that layout. detect() yields a Layout that installed() and driver_for() branch on;
 * build_version() prepares a new version folder beside the current one but leaves the "current"
 * link alone, so link::switch_to() has to come after it. New content is finished under a temporary
 * name or in a folder not yet linked, and a rename then publishes it. No state is kept in memory:
 * the links, folder names and components.json on disk are the record.
 */
#include "server/update/layout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "server/logging/logging.hpp"
#include "json/text.hpp"
#include "json/value.hpp"
#include "server/update/version.hpp"
#include "support/whole_file.hpp"
#include "support/utf8.hpp"

namespace fs = std::filesystem;

namespace tray {

// Only the text of the path is examined, so nothing has to exist on disk. For
// /A/X.app/Contents/MacOS/p the three parents are MacOS, Contents and X.app.
bool in_app_bundle(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return false;
  const std::string name = bundle.filename().string();
  const auto dot = name.rfind('.');
  // The extension is compared case-sensitively, and a bundle needs a name before it: in "X.app"
  // the last dot is at 1 and passes, in ".app" it is at 0 and fails.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
}

}  // namespace tray

namespace update::link {

// Follows one level of the link and does not check that the target exists. A relative target
// counts from the link's own folder, as it does for the system: /r/current pointing to
// versions/1.2.0 gives /r/versions/1.2.0.
support::Result<fs::path> resolve(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return support::fail(support::Error::from(ec));
  if (target.is_absolute()) return target;
  return link.parent_path() / target;
}

// A missing link and a target without a usable name both give nullopt, so callers handle them
// alike.
std::optional<std::string> target_name(const fs::path& link) {
  auto target = resolve(link);
  if (!target) return std::nullopt;
  // The last component that names something: "versions/1.2.0/" and
  // "versions/1.2.0/." both end in 1.2.0.
  std::string name;
  for (const auto& part : *target) {
    const std::string p = part.string();
    if (p.empty() || p == ".") continue;
    name = p;
  }
  // A target of "a/.." leaves ".." here and a link to the root leaves "/". Neither names a folder
  // that callers could join to a path of their own.
  if (name.empty() || name == ".." || name == "/" || !support::valid_utf8(name)) return std::nullopt;
  return name;
}

// A symlink cannot be created over an existing name, so the new one is made beside the old and
// renamed over it. The target is stored as given: "1.0.0" in driver/current means driver/1.0.0.
support::Result<void> switch_to(const fs::path& link, const std::string& target) {
  fs::path temporary = link;
  temporary += ".switching";
  std::error_code ec;
  // A leftover of an interrupted switch would make create_symlink fail. Removing a name that does
  // not exist is no error.
  fs::remove(temporary, ec);
  if (ec) return support::fail(support::Error::from(ec));
  fs::create_symlink(target, temporary, ec);
  if (ec) return support::fail(support::Error::from(ec));
  fs::rename(temporary, link, ec);
  if (ec) return support::fail(support::Error::from(ec));
  return {};
}

}  // namespace update::link

namespace update::layout {
namespace {

bool is_semver(const std::string& text) { return manifest::parse_version(text).has_value(); }

}  // namespace

std::optional<fs::path> mac_bundle(const fs::path& executable) {
  if (!tray::in_app_bundle(executable)) return std::nullopt;
  return executable.parent_path().parent_path().parent_path();
}

// On macOS the path alone decides; elsewhere the disk is read too, because the "current" link must
// lead to a version folder that exists.
Layout detect(const fs::path& executable, bool on_macos, const fs::path& data_folder) {
  if (on_macos) {
    auto bundle = mac_bundle(executable);
    // Only the parent's name counts, so an Applications folder inside a home folder qualifies as
    // well.
    if (bundle && bundle->parent_path().filename() == "Applications") {
      return MacApp{*bundle, data_folder / "driver"};
    }
    return Unmanaged{"not run from an app in an Applications folder"};
  }
  const fs::path dir = executable.parent_path();
  const fs::path up = dir.parent_path();
  const Unmanaged refused{"not run from <root>/versions/<version>"};
  fs::path root;
  // The path may show the real folder, <root>/versions/1.2.0/program, or the link,
  // <root>/current/program. Both forms lead to the same root.
  if (up.filename() == "versions") {
    if (!is_semver(dir.filename().string())) return refused;
    root = up.parent_path();
  } else if (dir.filename() == "current") {
    root = up;
  } else {
    return refused;
  }
  // However the program was started, the link must name a semver folder under "versions", since
  // installed() and driver_for() find the installed version through it. A link to versions/latest
  // is refused.
  auto name = link::target_name(root / "current");
  if (!name || !is_semver(*name)) return refused;
  std::error_code ec;
  if (!fs::is_directory(root / "versions" / *name, ec)) return refused;
  return Versions{root};
}

// The copy is made in the destination's own folder, so the final rename stays on one file system
// and replaces the old file in one step. A copy that fails halfway leaves the old file whole.
support::Result<void> install_file(const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination;
  temporary.replace_extension("partial");
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return support::fail(support::Error::from(ec));
  // The mode is set before the rename, so the file never appears under its final name without its
  // execute bits.
  fs::permissions(temporary, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return support::fail(support::Error::from(ec));
  fs::rename(temporary, destination, ec);
  if (ec) return support::fail(support::Error::from(ec));
  return {};
}

// Does not touch the "current" link. The version becomes a folder name as it stands;
// seed_mac_driver() parses it before calling.
support::Result<fs::path> install_mac_driver(const fs::path& driver_folder, const std::string& version,
                                             const fs::path& source) {
  const fs::path folder = driver_folder / version;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return support::fail(support::Error::from(ec));
  if (auto r = install_file(source, folder / "vantrel-driver"); !r) return std::unexpected(r.error());
  return folder;
}

support::Result<bool> seed_mac_driver(const fs::path& driver_folder, const fs::path& source,
                                      const std::string& version) {
  std::optional<manifest::Version> current;
  if (auto name = link::target_name(driver_folder / "current")) {
    std::error_code ec;
    auto parsed = manifest::parse_version(*name);
    // The linked version counts only while its program file is there. With 1.3.0 linked but its
    // file gone, even an older shipped 1.2.0 is installed.
    if (parsed && fs::exists(driver_folder / *name / "vantrel-driver", ec)) current = *parsed;
  }
  auto given = manifest::parse_version(version);
  if (!given) return std::unexpected(given.error());
  // An equal version is left alone too, so repeated calls do not copy the same driver again.
  if (current && manifest::compare(*current, *given) >= 0) return false;
  if (auto r = install_mac_driver(driver_folder, version, source); !r) return std::unexpected(r.error());
  // The link moves only once the program is in place. In the other order, a failed copy would
  // leave "current" pointing at a folder without a driver.
  if (auto r = link::switch_to(driver_folder / "current", version); !r) return std::unexpected(r.error());
  return true;
}

std::string component_file(Component component, Platform platform) {
  std::string name = "vantrel-" + std::string(component_name(component));
  if (platform == Platform::windows_x64) name += ".exe";
  return name;
}

// A hard-linked file is one inode under two names, so writing into it changes both trees. Files
// that are to differ must be named in `skip` or replaced by a rename.
support::Result<void> link_or_copy_tree(const fs::path& source, const fs::path& destination,
                                        const std::vector<std::string>& skip) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return support::fail(support::Error::from(ec).context(source.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return support::fail(support::Error::from(ec).context(source.string()));
    const fs::path name = it->path().filename();
    const std::string text = name.string();
    // A name that is not valid UTF-8 is never matched against the skip list, so it is carried
    // over.
    if (support::valid_utf8(text) && std::find(skip.begin(), skip.end(), text) != skip.end()) continue;
    // The status of the entry itself is taken, so a link to a folder is handled as a link below
    // and not descended into.
    const auto status = it->symlink_status(ec);
    if (ec) return support::fail(support::Error::from(ec).context(it->path().string()));
    const fs::path to = destination / name;
    if (fs::is_directory(status)) {
      fs::create_directories(to, ec);
      if (ec) return support::fail(support::Error::from(ec).context(to.string()));
      // The skip list is not passed down: a components.json inside a subfolder is carried over
      // like any other file.
      if (auto r = link_or_copy_tree(it->path(), to, {}); !r) return r;
      continue;
    }
    // Unchanged files are shared with the version they come from; a link of
    // its own is recreated as a link, never followed.
    fs::create_hard_link(it->path(), to, ec);
    if (!ec) continue;
    // Hard links can be refused, for example by a file system that has none. Only the result of
    // this second attempt then decides.
    ec.clear();
    if (fs::is_symlink(status)) {
      fs::copy_symlink(it->path(), to, ec);
    } else {
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return support::fail(support::Error::from(ec).context(to.string()));
  }
  return {};
}

support::Result<fs::path> build_version(const fs::path& root, const std::string& current, const std::string& new_version,
                                        Platform platform, const std::vector<std::pair<Component, fs::path>>& staged,
                                        const std::map<Component, std::string>& components) {
  const fs::path versions = root / "versions";
  const fs::path cur_dir = versions / current;
  const fs::path new_dir = versions / new_version;
  // The leading dot keeps an unfinished build from reading as a version: 1.2.0 is built in
  // .1.2.0.partial, which prune() leaves alone. A failed build stays there until the next build of
  // the same version clears it.
  const fs::path partial = versions / ("." + new_version + ".partial");
  std::error_code ec;
  // remove_all removes a link in the partial's place, never what it points at.
  if (fs::exists(fs::symlink_status(partial, ec))) {
    fs::remove_all(partial, ec);
    if (ec) return support::fail(support::Error::from(ec).context(partial.string()));
  }
  ec.clear();
  // An existing folder of the new version is discarded and built afresh, unless it is the current
  // one, which is also the source of the files.
  if (fs::exists(fs::symlink_status(new_dir, ec))) {
    if (new_version == current) return support::fail(fmt::format("version {} is the one installed", new_version));
    fs::remove_all(new_dir, ec);
    if (ec) return support::fail(support::Error::from(ec).context(new_dir.string()));
  }
  // components.json is opened for writing in place further down. Were it hard-linked first, that
  // would truncate the current version's copy as well.
  std::vector<std::string> skip{"components.json"};
  for (const auto& [component, file] : staged) skip.push_back(component_file(component, platform));
  fs::create_directories(partial, ec);
  if (ec) return support::fail(support::Error::from(ec).context(partial.string()));
  if (auto r = link_or_copy_tree(cur_dir, partial, skip); !r) return std::unexpected(r.error());
  for (const auto& [component, file] : staged) {
    const fs::path to = partial / component_file(component, platform);
    if (auto r = install_file(file, to); !r) return std::unexpected(r.error().context(to.string()));
  }
  json::Value doc = json::Value::object();
  for (const auto& [component, version] : components) doc[std::string(component_name(component))] = version;
  const std::string text = doc.dump(2);
  const fs::path file = partial / "components.json";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return support::fail(support::Error::from_errno(errno).context(file.string()));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is kept before fclose can overwrite it, and EIO stands in when a short write set none.
  const int saved = errno;
  // fclose flushes the buffer, so an error such as a full disk may show up only here.
  const bool closed = std::fclose(f) == 0;
  if (!written) return support::fail(support::Error::from_errno(saved ? saved : EIO).context(file.string()));
  if (!closed) return support::fail(support::Error::from_errno(errno).context(file.string()));
  // Until this rename nothing exists under the new version's own name, so an error further up
  // cannot leave a half-filled version folder.
  fs::rename(partial, new_dir, ec);
  if (ec) return support::fail(support::Error::from(ec).context(new_dir.string()));
  return new_dir;
}

// Works as far as it can and reports nothing to the caller: an unreadable folder ends it quietly,
// and a folder that cannot be removed is logged and passed over.
void prune(const fs::path& folder, const std::string& keep_a, const std::string& keep_b) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!support::valid_utf8(name) || name == keep_a || name == keep_b || name == "current") continue;
    if (!is_semver(name)) continue;
    std::error_code rec;
    fs::remove_all(it->path(), rec);
    if (rec) LOG_DEBUG("vantrel_core::update::layout", "could not remove {}: {}", it->path().string(), rec.message());
  }
}

// For the two managed layouts the path returned runs through the "current" link, not the folder
// behind it, so the same path reaches the new driver after a switch.
std::optional<fs::path> driver_for(const Layout& layout, const std::optional<fs::path>& shipped,
                                   const std::string& version) {
  std::error_code ec;
  if (std::holds_alternative<Unmanaged>(layout)) return shipped;
  if (const auto* v = std::get_if<Versions>(&layout)) {
    fs::path p = v->root / "current" / "vantrel-driver";
    if (fs::exists(p, ec)) return p;
    return std::nullopt;
  }
  const auto& mac = std::get<MacApp>(layout);
  if (shipped) {
    // A failed seeding is only logged, because a driver linked earlier may still be there to run.
    auto seeded = seed_mac_driver(mac.driver, *shipped, version);
    if (!seeded) {
      LOG_WARN("vantrel_core::update::layout", "could not copy the driver out of the app: {}", seeded.error().chain());
    } else if (*seeded) {
      LOG_INFO("vantrel_core::update::layout", "driver {} copied out of the app", version);
    }
  }
  fs::path p = mac.driver / "current" / "vantrel-driver";
  if (fs::exists(p, ec)) return p;
  return std::nullopt;
}

}  // namespace update::layout

namespace update::layout {

std::vector<std::pair<Component, std::string>> Installed::list() const {
  return {components.begin(), components.end()};
}

std::vector<Component> platform_components(Platform platform) {
  switch (platform) {
    case Platform::linux_x64:
    case Platform::linux_arm64:
      return {Component::core, Component::driver};
    case Platform::windows_x64:
      return {Component::core, Component::app, Component::driver, Component::installer};
    case Platform::macos_arm64:
    case Platform::macos_x64:
      break;
  }
  return {Component::app, Component::driver, Component::installer};
}

std::map<Component, std::string> read_components(const fs::path& version_folder) {
  auto bytes = support::read_whole_file(version_folder / "components.json");
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return {};
  std::map<Component, std::string> out;
  for (const auto& [key, v] : value->items()) {
    // One value that is not text voids the whole file: {"core": 1} gives an empty map, and
    // installed() then uses its fallbacks. An unknown key with a text value is merely left out.
    if (!v.is_string()) return {};
    if (auto c = component_from_str(key)) out[*c] = v.get<std::string>();
  }
  return out;
}

Installed installed(const Layout& layout, Platform platform, const std::string& running_version) {
  Installed out;
  std::vector<Component> components = platform_components(platform);
  std::erase(components, Component::installer);
  if (const auto* v = std::get_if<Versions>(&layout)) {
    const std::string cur = link::target_name(v->root / "current").value_or(running_version);
    const auto files = read_components(v->root / "versions" / cur);
    for (Component c : components) {
      // The file's entry wins. With 0.6.0 running, 1.2.0 linked and only core 1.2.1 listed, core
      // is 1.2.1 and the driver 1.2.0.
      auto it = files.find(c);
      out.components[c] = it != files.end() ? it->second : (c == Component::driver ? cur : running_version);
    }
    out.version = cur;
  } else if (const auto* m = std::get_if<MacApp>(&layout)) {
    const std::string dcur = link::target_name(m->driver / "current").value_or(running_version);
    for (Component c : components) out.components[c] = c == Component::driver ? dcur : running_version;
    auto d = manifest::parse_version(dcur);
    auto r = manifest::parse_version(running_version);
    // The driver can be newer than the app, so the higher version counts: driver 0.6.1 with app
    // 0.6.0 gives 0.6.1, driver 0.5.9 gives 0.6.0. If either text does not parse, the running
    // version is used.
    out.version = d && r && manifest::compare(*d, *r) > 0 ? dcur : running_version;
  } else {
    for (Component c : components) out.components[c] = running_version;
    out.version = running_version;
  }
  return out;
}

}  // namespace update::layout

namespace update::windows_task {

// The bytes are written unaltered in binary mode, since a signature holds only for the exact bytes
// that were signed. The manifest goes first, so a failure on the signature leaves the new manifest
// behind.
support::Result<> stage_manifest(const fs::path& folder, std::string_view manifest, std::string_view signature) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return support::fail(support::Error::from(ec));
  for (const auto& [name, bytes] : {std::pair{"manifest.json", manifest}, std::pair{"manifest.json.sig", signature}}) {
    std::FILE* f = std::fopen((folder / name).c_str(), "wb");
    if (!f) return support::fail(support::Error::from_errno(errno));
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int saved = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written) return support::fail(support::Error::from_errno(saved ? saved : EIO));
    if (!closed) return support::fail(support::Error::from_errno(errno));
  }
  return {};
}

}  // namespace update::windows_task
