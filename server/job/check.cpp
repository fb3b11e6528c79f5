/*
 * Compares a job with the machine's reported state and lists what differs or is out of reach, then
 * condenses such a list into a hash. The checks run in a fixed order: travel, links, surface map,
 * estimate, modal state, and last the warnings the job brought along. A fact that is absent mostly
 * skips its check; a missing safe height or estimate is itself warned of. The order of the list
 * matters, since fingerprint hashes the warnings in sequence, texts and extra values included.
 */
#include "server/job/check.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "cnc-gcode/js_number.hpp"
#include "job-library/registry.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace job::check {

namespace {

using job_library::schema::Extra;

Warning make(std::string kind, std::string message, Extra extra = json::Value::object()) {
  Warning w;
  w.kind = std::move(kind);
  w.message = std::move(message);
  w.extra = std::move(extra);
  return w;
}

std::string height(double z) { return cnc_gcode::js::number_to_string(z); }

// Keeps trailing zeros, so 0.02 reads "0.020".
std::string three_decimals(double v) { return cnc_gcode::js::to_fixed(v, 3); }

}  // namespace

std::vector<Warning> warnings(const job_library::schema::Job& job, const MachineFacts& facts,
                              const std::optional<job_library::surface_map::SurfaceMap>& recipe_map) {
  std::vector<Warning> out;
  const auto& product = job.product;

  // Bounds can be placed in machine coordinates only when the machine has homed and its offset is
  // known; if any of these is missing, travel is not checked at all.
  if (product && facts.homed && facts.travel && facts.offset && product->bounds) {
    const auto& b = *product->bounds;
    const double maxs[3] = {b.max.x, b.max.y, b.max.z};
    const double mins[3] = {b.min.x, b.min.y, b.min.z};
    static constexpr const char* axes[3] = {"X", "Y", "Z"};
    for (int i = 0; i < 3; ++i) {
      const double off = (*facts.offset)[i];
      const double travel = (*facts.travel)[i];
      // Machine coordinates run from -travel up to 0 on each axis, so the job's top must not pass
      // 0. The 0.01 is a tolerance: a top at 0.005 passes, one at 0.02 is reported as 0.02 over.
      const double high = maxs[i] + off;
      std::optional<std::pair<const char*, double>> over;
      if (high > 0.01) {
        over.emplace("positive", high);
      } else {
        const double low = off + mins[i];
        // With travel 300 and a low of -300.5, the limit is -300.01 and the overshoot -300 + 300.5
        // = 0.5. This side is looked at only when the positive one is within bounds, so an axis
        // gives at most one warning.
        if (low < -0.01 - travel) over.emplace("negative", -travel - low);
      }
      if (!over) continue;
      Extra extra = json::Value::object();
      extra["axis"] = axes[i];
      extra["side"] = over->first;
      extra["overshoot"] = json::float_value(over->second);
      out.push_back(make("outOfTravel",
                         "The job goes " + three_decimals(over->second) + " mm past the machine's travel on " +
                             axes[i] + ".",
                         std::move(extra)));
    }
  }

  std::optional<job_library::registry::GridParams> grid;
  std::optional<std::string> map_name;
  // The first grid and the first surface map found count; later ones are ignored. If the
  // operations can't be had, both stay empty and their checks are skipped.
  if (auto ops = job_library::registry::operations(job.recipe)) {
    for (const auto& op : *ops) {
      if (!grid && op.grid()) grid = *op.grid();
      if (!map_name && op.surface_map()) map_name = op.surface_map()->map;
    }
  }

  if (grid) {
    const double link = grid->link.machine_z;
    if (!facts.homed)
      out.push_back(make("notHomed",
                         "The machine has not homed since it was switched on: the links between pieces rise to a "
                         "machine height that means nothing yet."));
    if (!facts.safe_height) {
      Extra extra = json::Value::object();
      extra["recipe"] = json::float_value(link);
      out.push_back(make("linkZNotSet",
                         "No safe height is set for this machine: the links rise to Z" + height(link) +
                             " in machine coordinates.",
                         std::move(extra)));
    } else if (std::abs(*facts.safe_height - link) > std::numeric_limits<double>::epsilon()) {
      // The epsilon forgives only rounding noise, so practically any change of the setting is
      // reported: a recipe at -5.25 against a setting of -5 is.
      Extra extra = json::Value::object();
      extra["recipe"] = json::float_value(link);
      extra["setting"] = json::float_value(*facts.safe_height);
      out.push_back(make("linkZChanged",
                         "The links rise to Z" + height(link) + " in machine coordinates; the machine's setting is now Z" +
                             height(*facts.safe_height) + ".",
                         std::move(extra)));
    }
  }

  if (map_name) {
    // Maps are compared by name alone; the probing times are only passed on, with null for the
    // recipe's when its map was not supplied.
    if (facts.current_map && facts.current_map->name != *map_name) {
      Extra extra = json::Value::object();
      extra["recipeMap"] = json::Value{{"map", *map_name},
                                       {"probedAt", recipe_map ? json::Value(recipe_map->probed_at) : json::Value(nullptr)}};
      extra["currentMap"] = json::Value{{"map", facts.current_map->name}, {"probedAt", facts.current_map->probed_at}};
      out.push_back(make("newerSurfaceMap", "A newer surface map exists; this job uses an older one.", std::move(extra)));
    }
    if (recipe_map && facts.work_zero) {
      const auto& with = recipe_map->probed_with;
      const auto& now = *facts.work_zero;
      const double was[3] = {with.wco.x, with.wco.y, with.wco.z};
      bool moved = with.wcs != now.wcs;
      // Written as a negated "within 0.001" so that a NaN counts as moved. A different work
      // coordinate system is enough by itself and ends the loop before it starts.
      for (int i = 0; i < 3 && !moved; ++i) moved = !(std::abs(was[i] - now.offset[i]) <= 0.001);
      if (moved) {
        Extra extra = json::Value::object();
        extra["map"] = *map_name;
        out.push_back(make("workZeroMoved", "The work zero moved since this surface map was probed.", std::move(extra)));
      }
    }
  }

  if (!product || !product->estimate)
    out.push_back(make("estimateUnavailable", "This job has no estimated time: its end time will not be shown."));

  // The two arrays run in parallel: the power-on word at an index replaces the word left at the
  // same index, such as "G0" for "G38.2".
  if (!facts.modal_left.empty()) {
    Extra extra = json::Value::object();
    json::Value words = json::Value::array(), power_on = json::Value::array();
    std::string left, restored;
    for (const auto& m : facts.modal_left) {
      words.push_back(m.word);
      power_on.push_back(m.power_on);
      left += (left.empty() ? "" : " ") + m.word;
      restored += (restored.empty() ? "" : " ") + m.power_on;
    }
    extra["words"] = std::move(words);
    extra["powerOn"] = std::move(power_on);
    out.push_back(make("modalStateLeft",
                       "The controller is still in " + left + " from what it ran before: the job first sets " +
                           restored + ", as the controller is at power-on.",
                       std::move(extra)));
  }

  if (job.description)
    for (const auto& w : job.description->warnings) out.push_back(w);
  return out;
}

// The same revision, checksum and warnings give the same text and so the same hash; a changed
// message or a reordered list gives another. The result is lowercase hex, 64 characters for
// SHA-256.
std::string fingerprint(std::uint64_t revision, std::string_view checksum, const std::vector<Warning>& warnings) {
  json::Value doc = json::Value::object();
  doc["checksum"] = std::string(checksum);
  doc["revision"] = revision;
  json::Value list = json::Value::array();
  for (const auto& w : warnings) list.push_back(w.serialize());
  doc["warnings"] = std::move(list);
  const std::string text = json::to_compact(doc);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    // High four bits first, so the byte 0xa5 becomes "a5".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace job::check
