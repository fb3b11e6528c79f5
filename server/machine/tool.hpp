#pragma once
// The tool-change settings: how an M6 in a program is handled and how a new
// tool is measured. Kept as the "tool" object of the machine configuration;
// a change merges the keys it names into what is stored.

#include <expected>
#include <optional>
#include <string>

#include "json/fwd.hpp"
#include "server/machine/store.hpp"

namespace machine::tool {

struct Refusal {
  enum class Kind { invalid_keys, too_deep, not_saved };
  Kind kind;
  // "Invalid keys specified: ..." for invalid keys; "The value of {key} is
  // nested too deeply to be kept" for a value the file could not read back;
  // the storage error's text when not saved.
  std::string text;
};

class ToolSettings {
 public:
  explicit ToolSettings(store::ConfigStore store) : store_(std::move(store)) {}

  // The stored object, or none when nothing is stored.
  std::optional<json::Value> get() const;
  // Merges the body's keys (all of them must be tool-change keys) and saves.
  // A failed save leaves the settings as they were before the call.
  std::expected<void, Refusal> set(const json::Value& body) const;

 private:
  store::ConfigStore store_;
};

}  // namespace machine::tool
