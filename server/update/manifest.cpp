/*
 * Turns a signed manifest text into a Manifest and picks the components to update from it.
 * verify_manifest checks the signature over the raw text, then the schema number, then reads the
 * whole record through read_manifest and its helpers, and last parses the version strings.
 * Manifest::entry and components_to_update work on the result, turning enum values into the string
 * keys of its maps. Reading stops at the first error, and the partly filled object is dropped.
 * JSON faults leave verify_manifest as Error::malformed, with a prefix that tells the signature
 * text from the manifest text.
 */
#include "server/update/manifest.hpp"

#include <array>

#include <fmt/format.h>

#include "json/text.hpp"
#include "json/value.hpp"

namespace update {

namespace manifest_detail {
// Indexed by the value of Component, so the order must follow that enum: Component::driver is 2
// and kComponentNames[2] is "driver". component_from_str casts the index back, so a swap here
// would misname components both ways.
constexpr std::array<std::string_view, 4> kComponentNames{"core", "app", "driver", "installer"};
// Must keep the order of Platform in the same way. These strings are also the keys Manifest::entry
// looks up in platforms.
constexpr std::array<std::string_view, 5> kPlatformNames{"linux-x64", "linux-arm64", "windows-x64", "macos-arm64",
                                                         "macos-x64"};
// read_manifest casts the result of read_enum over this list straight to Channel, so the order
// here has to agree with that enum's values.
constexpr std::array<std::string_view, 2> kManifestChannels{"stable", "beta"};
constexpr json::Presence kManifestRequired = json::Presence::required;
constexpr json::Presence kManifestDefaulted = json::Presence::defaulted;
}  // namespace manifest_detail

Error Error::unsupported_schema(std::uint32_t schema) {
  return Error(Kind::unsupported_schema,
               fmt::format("unsupported manifest schema {} (this build reads {})", schema, manifest::kSchema));
}
Error Error::unknown_key(std::string key_id) {
  return Error(Kind::unknown_key, fmt::format("signed by unknown key {}", key_id));
}
Error Error::bad_signature() { return Error(Kind::bad_signature, "bad signature"); }
Error Error::sha256_mismatch(std::string expected, std::string actual) {
  return Error(Kind::sha256_mismatch, fmt::format("sha256 mismatch: expected {}, got {}", expected, actual));
}
Error Error::size_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return Error(Kind::size_mismatch, fmt::format("size mismatch: expected {} bytes, got {}", expected, actual));
}
Error Error::malformed(std::string text) { return Error(Kind::malformed, "malformed: " + text); }
Error Error::io(const std::error_code& code) { return Error(Kind::io, code.message()); }

std::string_view component_name(Component component) {
  return manifest_detail::kComponentNames[static_cast<std::size_t>(component)];
}

// The comparison is exact, so "Core" is refused while "core" gives index 0 and with it
// Component::core.
std::expected<Component, Error> component_from_str(std::string_view text) {
  for (std::size_t i = 0; i < manifest_detail::kComponentNames.size(); ++i) {
    if (manifest_detail::kComponentNames[i] == text) return static_cast<Component>(i);
  }
  return std::unexpected(Error::malformed(fmt::format("unknown component {}", text)));
}

std::string_view platform_name(Platform platform) {
  return manifest_detail::kPlatformNames[static_cast<std::size_t>(platform)];
}

}  // namespace update

namespace update::manifest {

using namespace manifest_detail;

namespace manifest_detail {

struct Signed {
  std::string key_id;
  std::string signature;
};

json::Result<ComponentEntry> read_entry(json::Reader& r) {
  ComponentEntry e;
  const json::TextField fields[] = {
      json::text_field("version", kManifestRequired, e.version),
      json::text_field("url", kManifestRequired, e.url),
      json::text_field("sha256", kManifestRequired, e.sha256),
      json::text_field("size", kManifestRequired, e.size),
      json::text_field("key_id", kManifestRequired, e.key_id),
      json::text_field("signature", kManifestRequired, e.signature),
  };
  // Takes the members that the field table does not name and keeps their parsed values, so new
  // entry members need no change here. Assigning through operator[] lets a later value replace an
  // earlier one of the same name.
  auto other = [&e](const std::string& key, json::Reader& v) -> json::Result<> {
    auto value = v.read_value();
    if (!value) return json::fail(std::move(value.error()));
    e.extra[key] = std::move(*value);
    return {};
  };
  if (auto res = json::read_record(r, "struct ComponentEntry", fields, json::Forms::object_only, other); !res)
    return json::fail(std::move(res.error()));
  return e;
}

// Reads two nested objects, platform name to component name to entry. An empty optional from
// next_key marks the end of an object: the inner one ends the component loop, the outer one ends
// the function. Names are not checked against the known ones, so an entry for an unknown platform
// is still read in full and must be well formed. If a platform key comes twice, the later
// component map replaces the earlier one; the two are not merged.
json::Result<> read_platforms(json::Reader& r, std::map<std::string, std::map<std::string, ComponentEntry>>& out) {
  if (auto b = r.begin_object("a map"); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return json::fail(std::move(key.error()));
    if (!*key) return {};
    std::string platform(**key);
    std::map<std::string, ComponentEntry> components;
    if (auto b = r.begin_object("a map"); !b) return b;
    for (;;) {
      auto ckey = r.next_key();
      if (!ckey) return json::fail(std::move(ckey.error()));
      if (!*ckey) break;
      std::string component(**ckey);
      auto entry = read_entry(r);
      if (!entry) return json::fail(std::move(entry.error()));
      components.insert_or_assign(std::move(component), std::move(*entry));
    }
    out.insert_or_assign(std::move(platform), std::move(components));
  }
}

json::Result<> read_notes(json::Reader& r, std::map<std::string, std::string>& out) {
  if (auto b = r.begin_object("a map"); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return json::fail(std::move(key.error()));
    if (!*key) return {};
    std::string name(**key);
    auto text = r.read_string();
    if (!text) return json::fail(std::move(text.error()));
    out.insert_or_assign(std::move(name), std::move(*text));
  }
}

// The field table writes straight into m through references, so m must stay in place until
// read_record returns. Unlike read_entry, it passes no handler for further members, so those are
// not kept.
json::Result<Manifest> read_manifest(std::string_view text) {
  Manifest m;
  json::Reader r(text);
  const json::TextField fields[] = {
      json::text_field("schema", kManifestRequired, m.schema),
      json::TextField{"channel", kManifestRequired,
                      [&m](json::Reader& e) -> json::Result<> {
                        auto v = e.read_enum(kManifestChannels);
                        if (!v) return json::fail(std::move(v.error()));
                        m.channel = static_cast<Channel>(*v);
                        return {};
                      }},
      json::text_field("version", kManifestRequired, m.version),
      json::text_field("protocol", kManifestRequired, m.protocol),
      json::text_field("published_at", kManifestRequired, m.published_at),
      json::TextField{"notes", kManifestDefaulted, [&m](json::Reader& e) { return read_notes(e, m.notes); }},
      json::TextField{"platforms", kManifestRequired,
                      [&m](json::Reader& e) { return read_platforms(e, m.platforms); }},
  };
  if (auto res = json::read_record(r, "struct Manifest", fields, json::Forms::object_only); !res)
    return json::fail(std::move(res.error()));
  if (auto f = r.finish(); !f) return json::fail(std::move(f.error()));
  return m;
}

}  // namespace manifest_detail

using namespace manifest::manifest_detail;

const ComponentEntry* Manifest::entry(Platform platform, Component component) const {
  // The maps use the default string ordering, whose find takes a std::string, hence the conversion
  // from the name's view.
  auto p = platforms.find(std::string(platform_name(platform)));
  if (p == platforms.end()) return nullptr;
  auto c = p->second.find(std::string(component_name(component)));
  return c == p->second.end() ? nullptr : &c->second;
}

std::expected<Version, Error> version_of(std::string_view text) {
  auto v = parse_version(text);
  if (!v) return std::unexpected(Error::malformed(fmt::format("version {} is not semver", text)));
  return *v;
}

std::expected<Manifest, Error> verify_manifest(std::string_view manifest, std::string_view signature,
                                               std::span<const keys::PublicKey> trusted) {
  Signed sig;
  {
    json::Reader r(signature);
    const json::TextField fields[] = {
        json::text_field("key_id", kManifestRequired, sig.key_id),
        json::text_field("signature", kManifestRequired, sig.signature),
    };
    // Both the record and the end check by finish must succeed; sharing res lets one line report
    // either failure.
    auto res = json::read_record(r, "struct Signed", fields, json::Forms::object_only);
    if (res) res = r.finish();
    if (!res) return std::unexpected(Error::malformed("manifest signature: " + res.error().text()));
  }
  // The signature covers the manifest text byte for byte, so even a change of whitespace makes it
  // fail.
  if (auto v = keys::verify(trusted, sig.key_id, sig.signature, manifest); !v) return std::unexpected(v.error());
  // The schema is read on its own first, because another schema may have other fields. A text with
  // schema 2 and no platforms is thus reported as unsupported rather than as missing a field.
  std::uint32_t schema = 0;
  {
    json::Reader r(manifest);
    const json::TextField fields[] = {json::text_field("schema", kManifestRequired, schema)};
    auto res = json::read_record(r, "struct Manifest", fields, json::Forms::object_only);
    if (res) res = r.finish();
    if (!res) return std::unexpected(Error::malformed("manifest: " + res.error().text()));
  }
  if (schema != kSchema) return std::unexpected(Error::unsupported_schema(schema));
  auto m = read_manifest(manifest);
  if (!m) return std::unexpected(Error::malformed("manifest: " + m.error().text()));
  if (auto v = version_of(m->version); !v) return std::unexpected(v.error());
  // Entries of all platforms are checked, not just those of the running one, so a single bad
  // version refuses the whole manifest everywhere.
  for (const auto& [platform, components] : m->platforms) {
    for (const auto& [name, entry] : components) {
      if (auto v = version_of(entry.version); !v) return std::unexpected(v.error());
    }
  }
  return std::move(*m);
}

// The returned pointers lead into the maps of manifest, so the caller must keep that object alive
// and its entries in place while using them.
std::expected<std::vector<std::pair<Component, const ComponentEntry*>>, Error> components_to_update(
    const Manifest& manifest, Platform platform, const InstalledList& installed) {
  std::vector<std::pair<Component, const ComponentEntry*>> out;
  for (const auto& [component, version] : installed) {
    // Skipped before any lookup or parsing, so the installer's installed version text plays no
    // part.
    if (component == Component::installer) continue;
    const ComponentEntry* entry = manifest.entry(platform, component);
    // Comes before the installed version is parsed: an unreadable installed version is an error
    // only if the manifest has an entry to compare it with.
    if (!entry) continue;
    auto offered = version_of(entry->version);
    if (!offered) return std::unexpected(offered.error());
    auto have = version_of(version);
    if (!have) return std::unexpected(have.error());
    // Strictly newer, so equal versions and downgrades are left out: 1.4.0 over 1.3.0 is offered,
    // 1.4.0-rc.1 over 1.4.0 is not.
    if (compare(*offered, *have) > 0) out.emplace_back(component, entry);
  }
  return out;
}

}  // namespace update::manifest
