/*
 * Reads and changes the "tool" section of the shared configuration. Reading returns a copy, so the
 * caller needs no lock afterwards. A change is checked in full before the lock is taken, then
 * merged and saved under one hold of it, so other holders see either the old settings or the saved
 * new ones.
 */
#include "server/machine/tool.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "json/text.hpp"
#include "json/value.hpp"

namespace machine::tool {
namespace {

constexpr std::array<std::string_view, 13> kKeys = {
    "toolChangePolicy", "toolProbeCommand", "toolProbeDistance", "toolProbeFeedrate", "toolProbeCustomCommands",
    "touchPlateHeight", "touchPlateId",     "toolChangeX",       "toolChangeY",       "toolChangeZ",
    "toolProbeX",       "toolProbeY",       "toolProbeZ"};

bool accepted(std::string_view key) { return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end(); }

}  // namespace

std::optional<json::Value> ToolSettings::get() const {
  auto locked = store_.lock();
  const auto& tool = locked->tool;
  if (!tool.is_object() || tool.empty()) return std::nullopt;
  return tool;
}

std::expected<void, Refusal> ToolSettings::set(const json::Value& body) const {
  // Object keys come in byte order, so the refusal lists them sorted.
  std::string invalid;
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      if (accepted(key)) continue;
      if (!invalid.empty()) invalid += ", ";
      invalid += key;
    }
  }
  if (!invalid.empty()) return std::unexpected(Refusal{Refusal::Kind::invalid_keys, "Invalid keys specified: " + invalid});
  if (body.is_object()) {
    // A stored value sits inside two objects, which count towards the limit. With a limit of 10, a
    // value of depth 8 just fits (8 + 2) and one of depth 9 is refused.
    for (const auto& [key, value] : body.items())
      if (json::depth(value) + store::kSectionDepth > json::max_depth)
        return std::unexpected(
            Refusal{Refusal::Kind::too_deep, "The value of " + key + " is nested too deeply to be kept"});
  }
  auto locked = store_.lock();
  auto& tool = locked->tool;
  if (!tool.is_object()) tool = json::Value::object();
  const json::Value before = tool;
  if (body.is_object()) {
    // A named key's old value is replaced whole, not merged; a null is stored and does not remove
    // the key.
    for (const auto& [key, value] : body.items()) tool[key] = value;
  }
  if (auto saved = locked.save(); !saved) {
    // Still under the lock, so no other holder sees the values that were not saved.
    tool = before;
    return std::unexpected(Refusal{Refusal::Kind::not_saved, saved.error().chain()});
  }
  return {};
}

}  // namespace machine::tool
