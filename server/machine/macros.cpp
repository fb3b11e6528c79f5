/*
 * Lists, reads, creates, updates and removes macros in the machine configuration. Lookups go
 * through ensure_ids, which takes the store's lock, fills in missing ids and hands back a copy, so
 * the results stay valid after the lock is released. Changes edit the shared list in place under
 * the lock, save, and put the former content back before releasing the lock if the save fails.
 * Update and remove call read before they lock, because read takes the lock itself.
 */
#include "server/machine/macros.hpp"

#include <algorithm>

#include "json/value.hpp"
#include "json/write.hpp"
#include "server/logging/logging.hpp"
#include "server/pairing/secure.hpp"

namespace machine::macros {
namespace {

constexpr const char* kMacrosLog = "vantrel_core::machine::macros";

// An id that is not a text, or is an empty one, counts as missing: {"id": 7} is given a new id by
// ensure_ids.
bool has_id(const json::Value& m) {
  if (!m.is_object()) return false;
  auto it = m.find("id");
  return it != m.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Compares texts exactly, without converting: a stored number 7 does not match "7".
bool matches(const json::Value& m, std::string_view id) {
  if (!m.is_object()) return false;
  auto it = m.find("id");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Copies just these four keys and leaves out absent or null ones, so other stored keys, such as
// the "value" made by ensure_ids, do not reach the apps.
json::Value entry(const json::Value& m) {
  json::Value out = json::Value::object();
  if (!m.is_object()) return out;
  for (const char* key : {"id", "mtime", "name", "content"}) {
    auto it = m.find(key);
    if (it != m.end() && !it->is_null()) out[key] = *it;
  }
  return out;
}

// Expects an object, which the callers have established through matches. A missing or non-text
// value reads as an empty text.
std::string text_of(const json::Value& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A body field for update: a text as it is, any other value (but null) as its
// compact JSON; none when the body does not give one.
std::optional<std::string> given(const json::Value& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : json::to_compact(*it);
}

// Stricter than given: create refuses {"name": 5}, while update stores it as "5".
bool non_empty_text(const json::Value& body, const char* key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::string Refusal::sentence() const {
  switch (kind) {
    case Kind::name_missing: return "The \"name\" parameter must not be empty";
    case Kind::content_missing: return "The \"content\" parameter must not be empty";
    case Kind::not_found: return "Not found";
    case Kind::not_saved: return "Cannot save the macros: " + error;
  }
  // Reached only for a kind outside the enumeration; the switch returns for the four named ones.
  return error;
}

json::Value Refusal::body() const { return json::Value{{"msg", sentence()}}; }

std::vector<json::Value> ensure_ids(const store::ConfigStore& store) {
  auto locked = store.lock();
  auto& macros = locked->macros;
  // With ids everywhere there is nothing to write, so plain reads do not touch the file.
  if (std::all_of(macros.begin(), macros.end(), has_id)) return macros;
  for (auto& m : macros) {
    if (has_id(m)) continue;
    // A null element becomes an object holding only its id; any other
    // element that is not an object is kept under "value" so nothing is lost.
    if (m.is_null()) {
      m = json::Value::object();
    } else if (!m.is_object()) {
      json::Value wrapped = json::Value::object();
      // The element is moved into the wrapper before it is overwritten. "junk" ends up as
      // {"value": "junk", "id": ...}.
      wrapped["value"] = std::move(m);
      m = std::move(wrapped);
    }
    m["id"] = secure::uuid_v4();
  }
  // A failed save is only logged. The ids stay in the list in memory, so the returned macros can
  // be looked up by them, and the next call finds nothing missing.
  if (auto saved = locked.save(); !saved)
    LOG_WARN(kMacrosLog, "cannot keep the ids given to macros: {}", saved.error().chain());
  return macros;
}

json::Value Macros::list() const {
  json::Value records = json::Value::array();
  for (const auto& m : ensure_ids(store_)) records.push_back(entry(m));
  return json::Value{{"records", std::move(records)}};
}

std::expected<json::Value, Refusal> Macros::read(std::string_view id) const {
  for (const auto& m : ensure_ids(store_))
    if (matches(m, id)) return entry(m);
  return std::unexpected(Refusal{Refusal::Kind::not_found, {}});
}

std::optional<std::pair<std::string, std::string>> Macros::find(std::string_view id) const {
  for (const auto& m : ensure_ids(store_))
    if (matches(m, id)) return std::pair{text_of(m, "name"), text_of(m, "content")};
  return std::nullopt;
}

std::expected<void, Refusal> Macros::create(const json::Value& body) const {
  // The name is checked first, so a body lacking both fields, or one that is not an object, is
  // refused for its name.
  if (!non_empty_text(body, "name")) return std::unexpected(Refusal{Refusal::Kind::name_missing, {}});
  if (!non_empty_text(body, "content")) return std::unexpected(Refusal{Refusal::Kind::content_missing, {}});
  json::Value macro = json::Value::object();
  macro["id"] = secure::uuid_v4();
  macro["mtime"] = clock_();
  macro["name"] = body.at("name");
  macro["content"] = body.at("content");
  auto locked = store_.lock();
  locked->macros.push_back(std::move(macro));
  if (auto saved = locked.save(); !saved) {
    // Told "not saved", the app may retry: the macro must not exist twice.
    locked->macros.pop_back();
    return std::unexpected(Refusal{Refusal::Kind::not_saved, saved.error().chain()});
  }
  return {};
}

std::expected<void, Refusal> Macros::update(std::string_view id, const json::Value& body) const {
  // Besides the existence check, this gives ids to macros that lack one.
  if (!read(id)) return std::unexpected(Refusal{Refusal::Kind::not_found, {}});
  const std::int64_t now = clock_();
  auto locked = store_.lock();
  auto& macros = locked->macros;
  // The lock was free between read and here, so the macro is searched again. If it has gone
  // meanwhile, no entry is changed and the list is saved as it stands.
  auto it = std::find_if(macros.begin(), macros.end(), [&](const json::Value& m) { return matches(m, id); });
  std::optional<json::Value> before;
  if (it != macros.end()) {
    // Keeps the whole entry, including keys this method does not write, for the way back.
    before = *it;
    // A field that is absent or null keeps the stored text; {"name": "Up"} changes the name and
    // leaves the content.
    auto name = given(body, "name");
    auto content = given(body, "content");
    (*it)["name"] = name ? *name : text_of(*it, "name");
    (*it)["content"] = content ? *content : text_of(*it, "content");
    (*it)["mtime"] = now;
  }
  if (auto saved = locked.save(); !saved) {
    // The iterator still points at the entry: the lock is held and the list has not grown or
    // shrunk since the search.
    if (before) *it = std::move(*before);
    return std::unexpected(Refusal{Refusal::Kind::not_saved, saved.error().chain()});
  }
  return {};
}

std::expected<void, Refusal> Macros::remove(std::string_view id) const {
  if (!read(id)) return std::unexpected(Refusal{Refusal::Kind::not_found, {}});
  auto locked = store_.lock();
  auto& macros = locked->macros;
  // The erase may drop several entries sharing the id, so the whole list is copied; restoring it
  // brings back their places too.
  std::vector<json::Value> before = macros;
  std::erase_if(macros, [&](const json::Value& m) { return matches(m, id); });
  if (auto saved = locked.save(); !saved) {
    macros = std::move(before);
    return std::unexpected(Refusal{Refusal::Kind::not_saved, saved.error().chain()});
  }
  return {};
}

}  // namespace machine::macros
