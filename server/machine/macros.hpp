#pragma once
// Macros: named pieces of G-code kept for the machine in the "macros" list of
// the machine configuration. Every change saves the whole file under the
// store's lock; a change that cannot be saved is taken back.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/fwd.hpp"
#include "server/machine/store.hpp"

namespace machine::macros {

struct Refusal {
  enum class Kind { name_missing, content_missing, not_found, not_saved };
  Kind kind;
  std::string error;  // the storage error's text when not saved

  std::string sentence() const;
  // {"msg": sentence}
  json::Value body() const;
};

// Gives every stored macro that lacks one an id (saving the file when any
// was given) and returns a copy of the list.
std::vector<json::Value> ensure_ids(const store::ConfigStore& store);

class Macros {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch
  Macros(store::ConfigStore store, Clock clock) : store_(std::move(store)), clock_(std::move(clock)) {}

  // {"records": [entry, ...]} in stored order.
  json::Value list() const;
  std::expected<json::Value, Refusal> read(std::string_view id) const;
  // (name, content) of the macro, for running it.
  std::optional<std::pair<std::string, std::string>> find(std::string_view id) const;
  std::expected<void, Refusal> create(const json::Value& body) const;
  std::expected<void, Refusal> update(std::string_view id, const json::Value& body) const;
  std::expected<void, Refusal> remove(std::string_view id) const;

 private:
  store::ConfigStore store_;
  Clock clock_;
};

}  // namespace machine::macros
