/*
 * Keeps app-side preferences as one JSON object inside the locked machine configuration, and
 * derives the job values and the touch plate height from it. An update is checked first without
 * the lock; then, under one lock, it is put in, saved, and taken back if the save fails. The free
 * functions work on plain JSON and take no lock; the member functions copy what they need out of
 * the store and pass it to them. The job rules run both when writing and when reading, so a stored
 * job value that breaks them reads as absent.
 */
#include "server/machine/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "json/text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "server/js.hpp"

namespace machine::settings {
namespace {

// Compared exactly, including case. A dotted name is one flat key, not a path: "wizards.squaring"
// is stored under that whole string.
constexpr std::array<std::string_view, 11> kKeys = {
    "jog",       "job",           "laser",          "probe",          "wcsLabels",
    "wizards.squaring", "wizards.focusTest", "wizards.surfacing", "wizards.surfaceMap",
    "wizards.materialTest", "laser.materialProfiles"};

std::string lower(std::string text) {
  // std::tolower does not accept negative values, which a byte above 127 would be where char is
  // signed.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The touch plate a tool-change "touchPlateId" names, lower-cased; empty when
// it names none.
std::string plate_id(const json::Value& tool) {
  if (!tool.is_object()) return {};
  auto it = tool.find("touchPlateId");
  if (it == tool.end() || it->is_null()) return {};
  const auto& v = *it;
  // False and 0 name no plate, while other values are compared as text: the number 7 becomes "7"
  // and matches an entry whose id is the string "7".
  if (v.is_boolean()) return v.get<bool>() ? "true" : "";
  if (v.is_number() && v.get<double>() == 0) return {};
  if (v.is_string()) return lower(v.get<std::string>());
  return lower(json::to_compact(v));
}

}  // namespace

std::expected<JobSettings, std::string> job_settings(const json::Value& value) {
  // A value that is not an object behaves like one without keys, so null or an array is refused
  // with the version sentence.
  auto member = [&](const char* key) -> const json::Value* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const auto* version = member("version");
  const bool version_ok = version && version->is_number() && [&] {
    const double d = version->get<double>();
    // 0 and 3 pass, -1 and 1.5 do not. The finite check is needed because infinity equals its own
    // floor. The version is only checked, not returned.
    return std::isfinite(d) && d >= 0 && std::floor(d) == d;
  }();
  if (!version_ok) return std::unexpected(std::string("The job setting has no version"));
  const auto* link = member("linkMachineZ");
  if (!link || !link->is_number() || !std::isfinite(link->get<double>()))
    return std::unexpected(std::string("The job setting needs linkMachineZ, in mm"));
  double dwell = 0;
  // Unlike linkMachineZ, a dwell that is missing or not a number counts as 0; only a number
  // outside 0 to 60 is refused.
  if (const auto* d = member("spindleDwellSeconds"); d && d->is_number() && std::isfinite(d->get<double>()))
    dwell = d->get<double>();
  if (dwell < 0 || dwell > 60) return std::unexpected(std::string("The spindle dwell goes from 0 to 60 seconds"));
  return JobSettings{link->get<double>(), dwell};
}

std::string Refusal::sentence() const {
  switch (kind) {
    case Kind::unknown_key: return "Unknown machine setting: " + detail;
    case Kind::invalid_job: return detail;
    case Kind::no_value: return "The \"value\" field is required";
    case Kind::too_large: return "The value of " + detail + " is too large";
    case Kind::too_deep: return "The value of " + detail + " is nested too deeply to be kept";
    case Kind::not_saved: return "Cannot save the machine settings: " + detail;
  }
  return detail;
}

json::Value Refusal::body() const { return json::Value{{"msg", sentence()}}; }

json::Value MachineSettings::fetch() const {
  auto locked = store_.lock();
  const auto& settings = locked->machine_settings;
  json::Value out = json::Value::object();
  // The app gets an object even when nothing usable is stored.
  out["settings"] = settings.is_object() ? settings : json::Value::object();
  return out;
}

std::optional<json::Value> MachineSettings::get(std::string_view key) const {
  auto locked = store_.lock();
  const auto& settings = locked->machine_settings;
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(key);
  if (it == settings.end()) return std::nullopt;
  return *it;
}

std::expected<std::pair<std::string, json::Value>, Refusal> MachineSettings::update(
    std::string_view key, const json::Value& body) const {
  if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
    return std::unexpected(Refusal{Refusal::Kind::unknown_key, std::string(key)});
  // A "value" of null counts as present and can be stored.
  if (!body.is_object() || !body.contains("value")) return std::unexpected(Refusal{Refusal::Kind::no_value, {}});
  const json::Value& value = body.at("value");
  // The quotes of a string count too: 65534 plain letters make exactly 65536 bytes and pass, one
  // more is refused.
  if (json::to_compact(value).size() > kValueLimit)
    return std::unexpected(Refusal{Refusal::Kind::too_large, std::string(key)});
  // The value sits kSectionDepth levels down in the configuration, so its own depth plus that must
  // stay within the limit.
  if (json::depth(value) + store::kSectionDepth > json::max_depth)
    return std::unexpected(Refusal{Refusal::Kind::too_deep, std::string(key)});
  if (key == "job") {
    if (auto job = job_settings(value); !job) return std::unexpected(Refusal{Refusal::Kind::invalid_job, job.error()});
  }
  // Held until the return, so that the change, the save and a possible undo happen under one lock.
  auto locked = store_.lock();
  auto& settings = locked->machine_settings;
  if (!settings.is_object()) settings = json::Value::object();
  const std::string name(key);
  // What the app is told must be true: a change that could not be saved is
  // taken back.
  std::optional<json::Value> before;
  // Stays empty when the key was absent, which tells the undo to erase the key. A stored null is a
  // value and is put back.
  if (auto it = settings.find(name); it != settings.end()) before = *it;
  settings[name] = value;
  if (auto saved = locked.save(); !saved) {
    if (before)
      settings[name] = std::move(*before);
    else
      settings.erase(name);
    return std::unexpected(Refusal{Refusal::Kind::not_saved, saved.error().chain()});
  }
  return std::pair{name, value};
}

std::optional<JobSettings> MachineSettings::job() const {
  auto value = get("job");
  if (!value) return std::nullopt;
  auto job = job_settings(*value);
  if (!job) return std::nullopt;
  return *job;
}

double touch_plate_height(const json::Value& settings, const json::Value& tool) {
  const std::string id = plate_id(tool);
  if (!id.empty() && settings.is_object()) {
    if (auto probe = settings.find("probe"); probe != settings.end() && probe->is_object()) {
      auto tools = probe->find("tools");
      if (tools != probe->end() && tools->is_array()) {
        for (const auto& entry : *tools) {
          std::string entry_id;
          if (entry.is_object()) {
            auto e = entry.find("id");
            if (e != entry.end() && e->is_string()) entry_id = lower(e->get<std::string>());
          }
          // An entry without a string id leaves entry_id empty and cannot match, since `id` is not
          // empty here.
          if (entry_id != id) continue;
          if (entry.is_object()) {
            auto t = entry.find("thickness");
            if (t != entry.end()) {
              const double d = js::number(*t);
              if (std::isfinite(d)) return d;
            }
          }
          // Only the first matching entry counts. If its thickness is unusable, the search ends
          // and touchPlateHeight decides, even if a later entry has the same id.
          break;
        }
      }
    }
  }
  if (!tool.is_object()) return 0;
  auto it = tool.find("touchPlateHeight");
  if (it == tool.end()) return 0;
  const double d = js::number(*it);
  return std::isnan(d) ? 0 : d;
}

double MachineSettings::touch_plate_height(const json::Value& tool) const {
  json::Value settings;
  {
    auto locked = store_.lock();
    settings = locked->machine_settings;
  }
  // Before `::` the local variable is ignored, so this names the namespace. Unqualified, the call
  // would find this member function instead. The work is done on the copy, after the lock has
  // ended.
  return settings::touch_plate_height(settings, tool);
}

}  // namespace machine::settings
