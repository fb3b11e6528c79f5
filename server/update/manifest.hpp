#pragma once
// The signed channel manifest: its reading after the signature check, the
// component and platform names, and the choice of the components to update.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/fwd.hpp"
#include "server/update/error.hpp"
#include "server/update/keys.hpp"
#include "server/update/names.hpp"
#include "server/update/settings.hpp"
#include "server/update/version.hpp"


namespace update::manifest {

struct ComponentEntry {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string key_id;
  std::string signature;
  // Every further member, as received, by name.
  std::map<std::string, json::Value> extra;
};

struct Manifest {
  std::uint32_t schema = 0;
  Channel channel = Channel::stable;
  std::string version;
  std::uint32_t protocol = 0;
  std::string published_at;
  std::map<std::string, std::string> notes;
  std::map<std::string, std::map<std::string, ComponentEntry>> platforms;

  const ComponentEntry* entry(Platform platform, Component component) const;
};

inline constexpr std::uint32_t kSchema = 1;

// Signature first: nothing of the manifest is read before it verifies.
std::expected<Manifest, Error> verify_manifest(std::string_view manifest, std::string_view signature,
                                               std::span<const keys::PublicKey> trusted);

using InstalledList = std::vector<std::pair<Component, std::string>>;

// The installed components (without "installer") whose manifest entry for the
// platform is newer, in installed order.
std::expected<std::vector<std::pair<Component, const ComponentEntry*>>, Error> components_to_update(
    const Manifest& manifest, Platform platform, const InstalledList& installed);

// parse_version with the error as an update::Error.
std::expected<Version, Error> version_of(std::string_view text);

}  // namespace update::manifest
