#include "server/update/layout.hpp"

#include <unistd.h>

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

bool in_app_bundle(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return false;
  const std::string name = bundle.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
}

}  // namespace tray

namespace update::link {

support::Result<fs::path> resolve(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return support::fail(support::Error::from(ec));
  if (target.is_absolute()) return target;
  return link.parent_path() / target;
}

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
  if (name.empty() || name == ".." || name == "/" || !support::valid_utf8(name)) return std::nullopt;
  return name;
}

support::Result<void> switch_to(const fs::path& link, const std::string& target) {
  fs::path temporary = link;
  temporary += ".switching";
  std::error_code ec;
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

Layout detect(const fs::path& executable, bool on_macos, const fs::path& data_folder) {
  if (on_macos) {
    auto bundle = mac_bundle(executable);
    if (bundle && bundle->parent_path().filename() == "Applications") {
      return MacApp{*bundle, data_folder / "driver"};
    }
    return Unmanaged{"not run from an app in an Applications folder"};
  }
  const fs::path dir = executable.parent_path();
  const fs::path up = dir.parent_path();
  const Unmanaged refused{"not run from <root>/versions/<version>"};
  fs::path root;
  if (up.filename() == "versions") {
    if (!is_semver(dir.filename().string())) return refused;
    root = up.parent_path();
  } else if (dir.filename() == "current") {
    root = up;
  } else {
    return refused;
  }
  auto name = link::target_name(root / "current");
  if (!name || !is_semver(*name)) return refused;
  std::error_code ec;
  if (!fs::is_directory(root / "versions" / *name, ec)) return refused;
  return Versions{root};
}

support::Result<void> install_file(const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination;
  temporary.replace_extension("partial");
  std::error_code ec;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
  if (ec) return support::fail(support::Error::from(ec));
  fs::permissions(temporary, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return support::fail(support::Error::from(ec));
  fs::rename(temporary, destination, ec);
  if (ec) return support::fail(support::Error::from(ec));
  return {};
}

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
    if (parsed && fs::exists(driver_folder / *name / "vantrel-driver", ec)) current = *parsed;
  }
  auto given = manifest::parse_version(version);
  if (!given) return std::unexpected(given.error());
  if (current && manifest::compare(*current, *given) >= 0) return false;
  if (auto r = install_mac_driver(driver_folder, version, source); !r) return std::unexpected(r.error());
  if (auto r = link::switch_to(driver_folder / "current", version); !r) return std::unexpected(r.error());
  return true;
}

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
      auto it = files.find(c);
      out.components[c] = it != files.end() ? it->second : (c == Component::driver ? cur : running_version);
    }
    out.version = cur;
  } else if (const auto* m = std::get_if<MacApp>(&layout)) {
    const std::string dcur = link::target_name(m->driver / "current").value_or(running_version);
    for (Component c : components) out.components[c] = c == Component::driver ? dcur : running_version;
    auto d = manifest::parse_version(dcur);
    auto r = manifest::parse_version(running_version);
    out.version = d && r && manifest::compare(*d, *r) > 0 ? dcur : running_version;
  } else {
    for (Component c : components) out.components[c] = running_version;
    out.version = running_version;
  }
  return out;
}

}  // namespace update::layout

namespace update::windows_task {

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
