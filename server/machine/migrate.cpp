// Taking the machine configuration over from a CNCjs-format .cncrc, once per
// part.

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "server/js.hpp"
#include "server/machine/connection.hpp"
#include "server/machine/store.hpp"

namespace machine::autolevel {
namespace {

// Reads the member by JavaScript's number rules, so the text "0" gives 0. A missing member or a
// result that is NaN or infinite gives none, which makes the caller drop the point. The argument
// must be an object.
std::optional<double> finite_number(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const double d = js::number(*it);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The lenient counterpart for offsets: a missing member, NaN or a value that is not an object
// gives 0 instead of rejecting the offset.
double number_or_zero(const json::Value& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  const double d = js::number(*it);
  return std::isnan(d) ? 0 : d;
}

}  // namespace

// Builds a map only when at least one probed position is usable; the other members are optional
// and fall back one by one.
std::optional<SurfaceMap> SurfaceMap::from_cncrc(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  SurfaceMap map;
  if (auto positions = value.find("probedPositions"); positions != value.end() && positions->is_array()) {
    for (const auto& p : *positions) {
      if (!p.is_object()) continue;
      auto x = finite_number(p, "x"), y = finite_number(p, "y"), z = finite_number(p, "z");
      // One bad coordinate drops its point, not the list: {"x": 1, "y": 2} has no z and is
      // skipped.
      if (x && y && z) map.probed_positions.push_back(Point3{*x, *y, *z});
    }
  }
  // Tested after the filtering, so a list holding only unusable positions is rejected like a
  // missing one.
  if (map.probed_positions.empty()) return std::nullopt;
  if (auto points = value.find("probePoints"); points != value.end() && points->is_array()) {
    for (const auto& p : *points) {
      if (!p.is_object()) continue;
      auto x = finite_number(p, "x"), y = finite_number(p, "y");
      if (x && y) map.probe_points.push_back(Point2{*x, *y});
    }
  }
  if (auto with = value.find("probedWith"); with != value.end() && with->is_object()) {
    WorkZero zero;
    if (auto wcs = with->find("wcs"); wcs != with->end() && wcs->is_string()) zero.wcs = wcs->get<std::string>();
    // Covers a missing, non-text or empty name alike.
    if (zero.wcs.empty()) zero.wcs = "G54";
    const json::Value none;
    auto wco = with->find("wco");
    const json::Value& offset = wco != with->end() && wco->is_object() ? *wco : none;
    zero.wco = Point3{number_or_zero(offset, "x"), number_or_zero(offset, "y"), number_or_zero(offset, "z")};
    map.probed_with = zero;
  }
  for (auto [key, slot] : {std::pair{"minZ", &map.min_z}, std::pair{"maxZ", &map.max_z}}) {
    // Only real JSON numbers are taken here, with no conversion from text; otherwise the limit
    // keeps its initial state.
    auto it = value.find(key);
    if (it != value.end() && it->is_number()) *slot = it->get<double>();
  }
  if (auto config = value.find("config"); config != value.end() && !config->is_null()) map.config = *config;
  return map;
}

}  // namespace machine::autolevel

namespace machine::store {

// Returns whether a part was still pending, that is, whether the "migrated" list has grown, not
// whether a value was taken over. With no .cncrc the parts are recorded all the same, so one that
// turns up later is ignored.
bool MachineConfig::migrate_from_cncrc(const std::optional<json::Value>& cncrc) {
  constexpr std::array<std::string_view, 5> parts = {"machineSettings", "connection", "surfaceMap", "tool",
                                                     "macros"};
  std::vector<std::string_view> pending;
  for (auto part : parts) {
    if (std::find(migrated.begin(), migrated.end(), part) == migrated.end()) pending.push_back(part);
  }
  if (pending.empty()) return false;
  if (cncrc) {
    const json::Value empty = json::Value::object();
    // A .cncrc such as [1, 2] is treated as an empty object: no member is found and the values
    // stay as they are.
    const json::Value& source = cncrc->is_object() ? *cncrc : empty;
    // Returns a pointer into source, or null when the key is absent, so the branches can tell
    // absence from a wrong type.
    auto member = [&](const char* key) -> const json::Value* {
      auto it = source.find(key);
      return it == source.end() ? nullptr : &*it;
    };
    // A part is taken over only from a usable .cncrc value: a configuration
    // file whose "migrated" list is incomplete keeps what it holds for a part
    // the .cncrc has nothing (or nothing usable) for.
    for (auto part : pending) {
      if (part == "machineSettings") {
        const auto* v = member("machineSettings");
        if (v && v->is_object()) machine_settings = *v;
      } else if (part == "connection") {
        const auto* v = member("connection");
        // Assigned only when the conversion succeeds, so an unusable connection does not wipe the
        // one already held.
        if (auto taken = v ? connection::RememberedConnection::from_cncrc(*v) : std::nullopt) connection = taken;
      } else if (part == "surfaceMap") {
        const auto* autolevel = member("autolevel");
        // The part's name differs from its place: the map sits one level down, under "autolevel".
        if (autolevel && autolevel->is_object() && !autolevel->empty()) {
          if (auto it = autolevel->find("surfaceMap"); it != autolevel->end()) {
            if (auto taken = autolevel::SurfaceMap::from_cncrc(*it)) surface_map = std::move(taken);
          }
        }
      } else if (part == "tool") {
        const auto* v = member("tool");
        if (v && v->is_object()) tool = *v;
      } else if (part == "macros") {
        const auto* v = member("macros");
        if (v && v->is_array()) {
          // An array replaces the list whole, even an empty one, which leaves no macros. Elements
          // that are not objects are dropped; missing ids are not added here.
          macros.clear();
          for (const auto& m : *v)
            if (m.is_object()) macros.push_back(m);
        }
      }
    }
  }
  // Records the parts that yielded nothing too; otherwise they would be pending again at the next
  // start.
  for (auto part : pending) migrated.emplace_back(part);
  return true;
}

}  // namespace machine::store
