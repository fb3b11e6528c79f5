#pragma once
// The server's stored trust: its identity, the secret that signs device
// tokens, the paired devices and the one kept pairing request, held in
// `vantrel-core.json` in the data folder.
//
// The file is read once per start (`StateFile::load_or_migrate`); from then on
// the pairing service owns the record in memory and writes it back whole with
// `StateFile::save` after every change. A file that cannot be read or parsed is
// never replaced or repaired: the start stops and the file stays as it was.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fwd.hpp"
#include "support/error.hpp"

namespace state {

// One paired device. `extra` holds every other key of the device's stored
// object (push and Live Activity registrations among them, under "push" and
// "activity"), kept and written back in ascending byte order of the keys.
struct Device {
  std::string device_id;
  std::string device_name;
  std::string issued_at;
  std::string fingerprint;
  std::map<std::string, json::Value, std::less<>> extra;

  // Out of line, so that users need not see the JSON value type.
  Device();
  Device(const Device&);
  Device(Device&&) noexcept;
  Device& operator=(const Device&);
  Device& operator=(Device&&) noexcept;
  ~Device();

  friend bool operator==(const Device&, const Device&);
};

enum class PendingStatus : std::uint8_t { waiting, approved, denied, expired, superseded };

// "waiting", "approved", "denied", "expired" or "superseded".
std::string_view status_word(PendingStatus status);

// The pairing request of a device that waits for approval, or its outcome
// while it is still kept.
struct PendingRequest {
  std::string request_id;
  std::string fingerprint;
  std::string device_name;
  std::string client_uuid;
  std::string created_at;
  std::string expires_at;
  PendingStatus status = PendingStatus::waiting;
  // The token issued at approval, until the requesting device collects it.
  std::optional<std::string> issued_token;

  friend bool operator==(const PendingRequest&, const PendingRequest&) = default;
};

struct CoreState {
  // The HMAC key of device tokens, used as the text's own bytes. Never logged.
  std::string secret;
  std::string server_id;
  std::vector<Device> paired_devices;
  std::optional<PendingRequest> pending_pairing_request;
  // Length of the pairing windows; absent or 0 means the default of 120 s.
  std::optional<std::uint64_t> pairing_window_seconds;

  // A new identity: 64 lower-case hex digits of secret, a version-4 UUID.
  static CoreState fresh();
  // A fresh record that takes the pairing keys of a CNCjs-format configuration
  // document where they fit; keys that do not fit are ignored.
  static CoreState migrated_from_cncrc(const json::Value& cncrc);

  friend bool operator==(const CoreState&, const CoreState&) = default;
};

// The written form of the file: two-space indentation, keys in their fixed
// order, no line break after the closing brace.
std::string to_text(const CoreState& core);
// Strict reading of the file's text; errors name the fault and its line and
// column ("missing field `secret` at line 1 column 2").
support::Result<CoreState> from_text(std::string_view text);

class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Reads the file; a missing one is made (migrated from `cncrc` when given,
  // else fresh) and saved before it is returned. Writes no log record.
  support::Result<CoreState> load_or_migrate(const json::Value* cncrc) const;
  // Replaces the file atomically, owner-only. Saves of one file must not
  // overlap: the pairing service makes them under its state lock.
  support::Result<> save(const CoreState& core) const;

 private:
  std::filesystem::path path_;
};

}  // namespace state
