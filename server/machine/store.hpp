#pragma once
// The machine configuration file vantrel-config.json: everything the server
// remembers about the one machine it drives. One in-memory copy behind one
// mutex; every holder that changes it saves the whole file before it lets go
// of the lock, so saves never interleave.
//
// The file is read strictly (a repeated named key, a wrong type or anything
// after the object makes it unreadable, and the server does not start) and
// written in one exact pretty form. Top-level keys this system does not use
// are carried through every save.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "server/machine/autolevel/surface_map.hpp"
#include "support/error.hpp"

namespace machine::connection {

struct ConnectionOptions {
  std::string controller_type;
  std::uint32_t baudrate = 0;
  bool rtscts = false;
  std::optional<json::Value> pin;  // serial line levels, any value
  friend bool operator==(const ConnectionOptions&, const ConnectionOptions&) = default;
};

struct RememberedConnection {
  std::string port;
  ConnectionOptions options;

  // The connection a .cncrc "connection" value describes, or none.
  static std::optional<RememberedConnection> from_cncrc(const json::Value& value);

  friend bool operator==(const RememberedConnection&, const RememberedConnection&) = default;
};

}  // namespace machine::connection

namespace machine::store {

inline constexpr const char* kFileName = "vantrel-config.json";

// The containers of the file above a value kept under "machineSettings" or
// "tool": the file's own object and the section's. A value that nests deeper
// than json::max_depth less these could be written but never read back.
inline constexpr std::size_t kSectionDepth = 2;

struct MachineConfig {
  json::Value machine_settings = json::Value::object();
  std::optional<connection::RememberedConnection> connection;
  std::vector<std::string> network_machines;
  std::optional<autolevel::SurfaceMap> surface_map;
  json::Value tool = json::Value::object();
  std::vector<json::Value> macros;
  std::vector<std::string> migrated;
  json::Value other = json::Value::object();  // top-level keys not used here

  // Takes each part not yet taken over from the .cncrc value (none: no
  // .cncrc) and lists it in `migrated`; true when anything changed.
  bool migrate_from_cncrc(const std::optional<json::Value>& cncrc);

  friend bool operator==(const MachineConfig&, const MachineConfig&) = default;
};

// The file's text for a configuration.
std::string serialise(const MachineConfig& config);
// Reads a file's text; the error carries the reader's message with its line
// and column.
support::Result<MachineConfig> parse(std::string_view text);

// Writes the whole configuration through the atomic owner-only write.
support::Result<> save(const std::filesystem::path& path, const MachineConfig& config);

struct Inner {
  MachineConfig config;
  std::filesystem::path path;
};

// A locked view of the store; changes are saved with `save()` before it goes.
class Locked {
 public:
  Locked(std::unique_lock<std::mutex> lock, Inner& inner) : lock_(std::move(lock)), inner_(&inner) {}
  MachineConfig& config() { return inner_->config; }
  const std::filesystem::path& path() const { return inner_->path; }
  support::Result<> save() { return store::save(inner_->path, inner_->config); }
  MachineConfig* operator->() { return &inner_->config; }

 private:
  std::unique_lock<std::mutex> lock_;
  Inner* inner_;
};

class ConfigStore {
 public:
  // Opens folder/vantrel-config.json (a missing file is the empty
  // configuration), takes over what the .cncrc still holds, and writes the
  // file when that changed something or when there was no file.
  static support::Result<ConfigStore> in_directory(const std::filesystem::path& folder,
                                                   const std::optional<json::Value>& cncrc);
  // A store over a configuration in memory (nothing is read or written).
  ConfigStore(MachineConfig config, std::filesystem::path path);

  // Holders never wait for anything else while they hold the lock.
  Locked lock() const;

 private:
  struct Shared {
    std::mutex mutex;
    Inner inner;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace machine::store
