/*
 * Plans a grid of probing moves, collects the measured heights into a surface map and keeps that
 * map in the configuration store. Autolevel::start checks the parameters, makes the points and
 * builds the lines to send; on_probe then pairs successful reports with the points in order, and
 * the last one saves the map through keep_map. map_ is the working copy and the store holds the
 * last one kept, so failed can go back to it, while stop clears both. staleness_changed and
 * probe_state_reply report on map_ without altering it.
 */
#include "server/machine/autolevel/autolevel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cnc-gcode/js_number.hpp"
#include "server/js.hpp"
#include "server/logging/logging.hpp"

namespace machine::autolevel {
namespace {

constexpr const char* kAutolevelLog = "vantrel_core::machine::autolevel";
using cnc_gcode::js::number_to_string;

// A parameter the app gave as a number or as numeric text: its number and
// its text as it will appear in the lines.
struct Given {
  double number = 0;
  std::string text;
};

// Empty when the key is missing, the value is neither number nor string, or its number is not
// finite, so callers can put the text into a line without checking again.
std::optional<Given> given(const json::Value& parameters, const char* key) {
  if (!parameters.is_object()) return std::nullopt;
  auto it = parameters.find(key);
  if (it == parameters.end()) return std::nullopt;
  if (it->is_number()) {
    const double n = it->get<double>();
    if (!std::isfinite(n)) return std::nullopt;
    return Given{n, number_to_string(n)};
  }
  if (it->is_string()) {
    const double n = js::number(*it);
    if (!std::isfinite(n)) return std::nullopt;
    // Keeps the text as the app wrote it: "1.50" goes into the lines as 1.50, not 1.5.
    return Given{n, it->get<std::string>()};
  }
  return std::nullopt;
}

// The fallback stands in only for a missing key. A value that is present but converts to NaN is
// passed on, and probe_points then refuses it.
double grid_value(const json::Value& parameters, const char* key, double fallback) {
  if (!parameters.is_object()) return fallback;
  auto it = parameters.find(key);
  return it == parameters.end() ? fallback : js::number(*it);
}

double text_number(const std::string& text) { return js::number(json::Value(text)); }

// The third axis of a reported position; NaN when it has fewer.
double third(const std::vector<std::string>& axes) {
  return axes.size() < 3 ? std::numeric_limits<double>::quiet_NaN() : text_number(axes[2]);
}

std::optional<std::string> first_word(const MachineState& state, std::string_view group) {
  // The first group of that name decides, even when it has no words.
  for (const auto& g : state.modal)
    if (g.name == group) return g.words.empty() ? std::nullopt : std::optional<std::string>(g.words.front());
  return std::nullopt;
}

json::Value finite_or_null(std::optional<double> v) {
  // JSON has no NaN or infinity, so both are sent as null, like a missing value.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

json::Value xyz(const Point3& p) { return json::Value{{"x", p.x}, {"y", p.y}, {"z", p.z}}; }

json::Value positions(const SurfaceMap& map) {
  json::Value out = json::Value::array();
  for (const auto& p : map.probed_positions) out.push_back(xyz(p));
  return out;
}

}  // namespace

namespace grid {

std::string GridError::message() const {
  switch (kind) {
    case Kind::non_positive_step: return "The probing step must be greater than zero.";
    case Kind::not_numbers: return "The probing area must be numbers.";
    case Kind::too_many_points:
      return fmt::format("{} points is too many to probe (at most {}). Use a larger step.", count, kPointLimit);
  }
  return {};
}

std::expected<std::vector<Point2>, GridError> probe_points(const ProbeGrid& g) {
  for (double v : {g.start_x, g.end_x, g.step_x, g.start_y, g.end_y, g.step_y})
    if (!std::isfinite(v)) return std::unexpected(GridError{GridError::Kind::not_numbers});
  if (g.step_x <= 0 || g.step_y <= 0) return std::unexpected(GridError{GridError::Kind::non_positive_step});
  // Both ends count: 0 to 25 in steps of 10 gives floor(2.5) + 1 = 3 points, at 0, 10 and 20. An
  // end before the start gives none, while an end equal to the start gives one.
  auto per_axis = [](double start, double end, double step) {
    return end < start ? 0.0 : std::floor((end - start) / step) + 1;
  };
  // The estimate refuses huge grids before any point is made; the exact
  // count, with the rounding of the sums, is checked below.
  const double estimate = per_axis(g.start_x, g.end_x, g.step_x) * per_axis(g.start_y, g.end_y, g.step_y);
  // Leaves a margin of one point, so a grid right at the limit is judged by the exact count below
  // and not by this rounded estimate.
  if (estimate > static_cast<double>(kPointLimit + 1)) {
    const double max = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    // Converting a double beyond the integer's range is undefined, so such an estimate is reported
    // as the largest count.
    const std::uint64_t count = estimate >= max ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(estimate);
    return std::unexpected(GridError{GridError::Kind::too_many_points, count});
  }
  std::vector<Point2> points;
  points.reserve(static_cast<std::size_t>(estimate) + 1);
  // Row by row, with X running fastest. The order matters beyond this function: start numbers its
  // lines by it and on_probe matches reports to points by it.
  for (double y = g.start_y; y <= g.end_y; y += g.step_y)
    for (double x = g.start_x; x <= g.end_x; x += g.step_x) points.push_back(Point2{x, y});
  if (points.size() > kPointLimit)
    return std::unexpected(GridError{GridError::Kind::too_many_points, points.size()});
  return points;
}

}  // namespace grid

const char* AutolevelEvent::event() const {
  switch (kind) {
    case Kind::update: return "autolevel:update";
    case Kind::complete: return "autolevel:complete";
    case Kind::map: return "autolevel:map";
    case Kind::error: return "autolevel:error";
  }
  return "autolevel:error";
}

WorkZero make_work_zero(const std::optional<std::string>& wcs, const std::vector<json::Value>& offset) {
  WorkZero out;
  // A missing or empty name falls back to G54, and in the same way a missing or NaN axis below
  // counts as 0, so the result is always complete enough to compare.
  out.wcs = wcs && !wcs->empty() ? *wcs : std::string("G54");
  auto axis = [&](std::size_t i) {
    if (i >= offset.size()) return 0.0;
    const double n = js::number(offset[i]);
    return std::isnan(n) ? 0.0 : n;
  };
  out.wco = Point3{axis(0), axis(1), axis(2)};
  return out;
}

WorkZero current_work_zero(const MachineState& state) {
  std::vector<json::Value> offset;
  if (state.status.wco)
    for (const auto& t : *state.status.wco) offset.emplace_back(t);
  return make_work_zero(first_word(state, "wcs"), offset);
}

// A map without a recorded work zero is not called stale, as there is nothing to compare. Another
// coordinate system makes it stale even when the offsets agree; within the same one an axis has to
// move by more than 0.001, so 1.0 to 1.0005 passes and 1.0 to 1.002 does not.
bool is_stale(const SurfaceMap& map, const WorkZero& now) {
  if (!map.probed_with) return false;
  const WorkZero& then = *map.probed_with;
  if (then.wcs != now.wcs) return true;
  const std::array<double, 3> a{then.wco.x, then.wco.y, then.wco.z}, b{now.wco.x, now.wco.y, now.wco.z};
  for (std::size_t i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > 0.001) return true;
  return false;
}

job_library::surface_map::SurfaceMap surface_map(const std::vector<Point3>& points, std::uint64_t probed_at_ms,
                                                 const std::optional<WorkZero>& probed_with) {
  job_library::surface_map::SurfaceMap out;
  out.version = 1;
  out.probed_at = probed_at_ms;
  // Without a recorded work zero the map is written as probed in G54 with a zero offset.
  if (probed_with) {
    out.probed_with.wcs = probed_with->wcs;
    out.probed_with.wco = {probed_with->wco.x, probed_with->wco.y, probed_with->wco.z};
  } else {
    out.probed_with.wcs = "G54";
    out.probed_with.wco = {0, 0, 0};
  }
  out.units = "mm";
  out.points.reserve(points.size());
  for (const auto& p : points) out.points.push_back({p.x, p.y, p.z});
  return out;
}

AutolevelEvent map_json(const SurfaceMap& map, const WorkZero& now) {
  json::Value out = json::Value::object();
  out["positions"] = positions(map);
  // A map can hold positions without planned points, so the larger count is taken; during probing
  // that is the planned one.
  out["total"] = std::max(map.probed_positions.size(), map.probe_points.size());
  out["stale"] = is_stale(map, now);
  // Only a finished map of at least three points gets a fingerprint: with 5 of 9 probed, both keys
  // are left out. A missing time counts as 0 here, in the fingerprint as well as in the reply.
  if (map.probed_positions.size() >= 3 && map.probed_positions.size() >= map.probe_points.size()) {
    const std::uint64_t at = map.probed_at.value_or(0);
    out["fingerprint"] = surface_map(map.probed_positions, at, map.probed_with).fingerprint();
    out["probedAt"] = at;
  }
  return AutolevelEvent{AutolevelEvent::Kind::map, std::move(out)};
}

Autolevel::Autolevel(store::ConfigStore store) : store_(std::move(store)) {
  // The lock lasts until the constructor ends, so the map is copied while nobody else can change
  // it through the store.
  auto locked = store_.lock();
  if (locked->surface_map) map_ = *locked->surface_map;
}

std::expected<Autolevel::Plan, std::string> Autolevel::start(const json::Value& parameters,
                                                             const MachineState& state) {
  std::array<Given, 4> z;
  // The order has to match the names bound to z below, since they are paired by position only.
  constexpr std::array<const char*, 4> required{"clearanceZ", "startZ", "endZ", "feedrate"};
  for (std::size_t i = 0; i < required.size(); ++i) {
    auto v = given(parameters, required[i]);
    if (!v) return std::unexpected(fmt::format("Autolevel needs a number for {}.", required[i]));
    z[i] = std::move(*v);
  }
  const auto& [clearance, start_z, end_z, feed] = z;
  if (parameters.is_object()) {
    auto mode = parameters.find("mode");
    // A test returns before map_ and lines_ are touched, so an earlier map survives it. Its plan
    // reports 0 points because its single probe is not part of a grid.
    if (mode != parameters.end() && mode->is_string() && mode->get<std::string>() == "test") {
      LOG_INFO(kAutolevelLog, "autolevel test probe: clearance Z{}, start Z{}, end Z{}, F{}", clearance.text, start_z.text,
               end_z.text, feed.text);
      return Plan{{"G90", "G0 Z" + clearance.text, "G0 Z" + start_z.text,
                   fmt::format("G38.2 Z{} F{}", end_z.text, feed.text), "G0 Z" + clearance.text},
                  0};
    }
  }
  const grid::ProbeGrid g{grid_value(parameters, "startX", 0), grid_value(parameters, "endX", 0),
                          grid_value(parameters, "stepX", 10),  grid_value(parameters, "startY", 0),
                          grid_value(parameters, "endY", 0),    grid_value(parameters, "stepY", 10)};
  auto points = grid::probe_points(g);
  if (!points) return std::unexpected(points.error().message());
  const WorkZero zero = current_work_zero(state);
  json::Value config = json::Value::object();
  for (const char* key : {"startX", "endX", "stepX", "startY", "endY", "stepY", "clearanceZ", "startZ", "endZ",
                          "feedrate"}) {
    // Copies only the keys that were sent, in the form they were sent, so defaults such as the
    // step of 10 do not appear in the kept configuration.
    if (parameters.is_object() && parameters.contains(key)) config[key] = parameters.at(key);
  }
  // Reached only after the checks have passed, so a refused request leaves the earlier map in
  // place. The store is not touched yet, which lets failed bring that map back.
  map_ = SurfaceMap{};
  map_.probe_points = std::move(*points);
  map_.probed_with = zero;
  map_.config = std::move(config);
  stale_ = false;
  LOG_INFO(kAutolevelLog, "autolevel: probing {} points", map_.probe_points.size());

  lines_.clear();
  lines_.reserve(map_.probe_points.size() * kLinesPerPoint);
  // Used for the first point only: with a feed rate of 100, point 0 is probed at F50 and the
  // others at F100.
  const std::string first_feed = number_to_string(feed.number / 2);
  const std::string clear = "G0 Z" + clearance.text;
  const std::string down = "G0 Z" + start_z.text;
  // Each pass adds seven lines, and kLinesPerPoint has to match that number, because point_lines
  // cuts lines_ by it: point 2 owns indexes 14 to 20. A line added here needs the constant changed
  // too.
  for (std::size_t k = 0; k < map_.probe_points.size(); ++k) {
    const auto& p = map_.probe_points[k];
    lines_.push_back(fmt::format("(Auto Level: probing point {})", k));
    lines_.emplace_back("G90");
    lines_.push_back(clear);
    std::string move = "G0 X";
    cnc_gcode::js::append_number(move, p.x);
    move += " Y";
    cnc_gcode::js::append_number(move, p.y);
    lines_.push_back(std::move(move));
    lines_.push_back(down);
    lines_.push_back(fmt::format("G38.2 Z{} F{}", end_z.text, k == 0 ? first_feed : feed.text));
    // Lifts the tool again before the next point's sideways move.
    lines_.push_back(clear);
  }
  return Plan{lines_, map_.probe_points.size()};
}

std::vector<std::string> Autolevel::point_lines(std::size_t k) const {
  // Also covers the time after stop or failed, when lines_ is empty and no index is valid.
  if ((k + 1) * kLinesPerPoint > lines_.size()) return {};
  auto first = lines_.begin() + static_cast<std::ptrdiff_t>(k * kLinesPerPoint);
  return std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(kLinesPerPoint));
}

bool Autolevel::probing() const {
  // A map loaded from the store with all its points measured is not probing, and neither is one
  // without planned points; on_probe ignores reports in both cases.
  return !map_.probe_points.empty() && map_.probed_positions.size() < map_.probe_points.size();
}

std::vector<AutolevelEvent> Autolevel::on_probe(const ProbeReport& report, const MachineState& state) {
  const bool no_position = std::isnan(report.x) && std::isnan(report.y) && std::isnan(report.z);
  if (no_position || !report.success || !probing()) return {};
  // Machine minus work position is the Z offset of the work zero, and subtracting it turns the
  // reported height into a work height: -10 and 5 give -15, so a report of -12.5 becomes 2.5. If
  // either position lacks a third axis, the NaN carries through to z and the report is dropped
  // below.
  const double offset_raw = third(state.status.mpos) - third(state.status.wpos);
  const double offset = std::strtod(cnc_gcode::js::to_fixed(offset_raw, 3).c_str(), nullptr);
  double z = (std::isfinite(report.z) ? report.z : 0) - offset;
  // With $13=1 Grbl reports in inches, while the map is in millimetres: 0.1 becomes 2.54.
  if (auto it = state.settings.find("$13"); it != state.settings.end() && it->second == "1") z *= 25.4;
  if (!std::isfinite(z)) {
    LOG_WARN(kAutolevelLog, "autolevel: probe report without a position, ignored");
    return {};
  }
  // The number of points already measured is the index of the next one, so reports have to arrive
  // in the order of the lines. X and Y come from the plan, not from the report.
  Point2 planned = map_.probe_points[map_.probed_positions.size()];
  // Planned points are in the units of the G-code, which the modal state tells, independently of
  // the reporting unit in $13. Under G20 an X of 2 is stored as 50.8.
  if (first_word(state, "units") == std::optional<std::string>("G20")) {
    planned.x *= 25.4;
    planned.y *= 25.4;
  }
  const Point3 position{planned.x, planned.y, z};
  // The first point sets both bounds, so they hold a value from here on and can be dereferenced
  // for the deviation below.
  if (map_.probed_positions.empty() || !map_.min_z || !map_.max_z) {
    map_.min_z = z;
    map_.max_z = z;
  } else {
    map_.min_z = std::min(*map_.min_z, z);
    map_.max_z = std::max(*map_.max_z, z);
  }
  map_.probed_positions.push_back(position);
  const std::size_t n = map_.probed_positions.size(), total = map_.probe_points.size();
  LOG_DEBUG(kAutolevelLog, "autolevel: probed {}/{}: X{:.3f} Y{:.3f} Z{:.3f}", n, total, position.x, position.y, position.z);

  std::vector<AutolevelEvent> events;
  json::Value update = json::Value::object();
  update["current"] = n;
  update["total"] = total;
  update["probedPos"] = xyz(position);
  update["minZ"] = finite_or_null(map_.min_z);
  update["maxZ"] = finite_or_null(map_.max_z);
  update["maxDeviation"] = finite_or_null(*map_.max_z - *map_.min_z);
  events.push_back(AutolevelEvent{AutolevelEvent::Kind::update, std::move(update)});
  if (n >= total) {
    // A failed save is only logged: the map stays usable in map_, and the completion event is sent
    // all the same.
    if (auto kept = keep_map(); !kept) LOG_ERROR(kAutolevelLog, "cannot keep the surface map: {}", kept.error().chain());
    events.push_back(AutolevelEvent{AutolevelEvent::Kind::complete, std::nullopt});
    LOG_INFO(kAutolevelLog, "autolevel: probing completed");
  }
  return events;
}

AutolevelEvent Autolevel::failed(const std::string& why) {
  {
    // Goes back to the last map kept, or to an empty one. The inner block releases the store
    // before the rest runs.
    auto locked = store_.lock();
    map_ = locked->surface_map ? *locked->surface_map : SurfaceMap{};
  }
  lines_.clear();
  LOG_WARN(kAutolevelLog, "autolevel: probing failed, nothing kept: {}", why);
  return AutolevelEvent{AutolevelEvent::Kind::error, json::Value{{"message", why}}};
}

void Autolevel::completed_at(std::int64_t ms) {
  // Negative times become 0, since the cast would turn them into huge unsigned values. The map is
  // then saved again, because the save in on_probe came before this time was known.
  map_.probed_at = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  if (auto kept = keep_map(); !kept) LOG_ERROR(kAutolevelLog, "cannot keep the surface map: {}", kept.error().chain());
}

support::Result<> Autolevel::stop() {
  map_ = SurfaceMap{};
  lines_.clear();
  auto locked = store_.lock();
  // The old value is held until the save has worked; otherwise it is put back, so that the
  // configuration agrees with the file.
  auto before = std::exchange(locked->surface_map, std::nullopt);
  if (auto saved = locked.save(); !saved) {
    locked->surface_map = std::move(before);
    return saved;
  }
  LOG_INFO(kAutolevelLog, "autolevel stopped, map forgotten");
  return {};
}

support::Result<> Autolevel::keep_map() {
  auto locked = store_.lock();
  // Swap, save and a possible undo happen under one lock, so other holders of the store do not see
  // a map that was not saved.
  auto before = std::exchange(locked->surface_map, map_);
  if (auto saved = locked.save(); !saved) {
    // The file still holds the earlier map; so does the configuration.
    locked->surface_map = std::move(before);
    return saved;
  }
  return {};
}

std::optional<AutolevelEvent> Autolevel::staleness_changed(const MachineState& state) {
  if (map_.probed_positions.empty()) return std::nullopt;
  const WorkZero now = current_work_zero(state);
  const bool stale = is_stale(map_, now);
  // Only a change is reported, so this can be called on every state update without repeating the
  // event. stale_ takes the new value first, and start resets it for a fresh map.
  if (stale == stale_) return std::nullopt;
  stale_ = stale;
  return map_json(map_, now);
}

json::Value Autolevel::probe_state_reply() const {
  json::Value m = json::Value::object();
  m["probedPositions"] = positions(map_);
  json::Value points = json::Value::array();
  for (const auto& p : map_.probe_points) points.push_back(json::Value{{"x", p.x}, {"y", p.y}});
  m["probePoints"] = std::move(points);
  m["minZ"] = finite_or_null(map_.min_z);
  m["maxZ"] = finite_or_null(map_.max_z);
  m["config"] = map_.config && map_.config->is_object() ? *map_.config : json::Value(nullptr);
  if (map_.probed_with) {
    m["probedWith"] = json::Value{{"wcs", map_.probed_with->wcs}, {"wco", xyz(map_.probed_with->wco)}};
  } else {
    m["probedWith"] = nullptr;
  }
  // An unknown time leaves the key out, unlike the other missing values, which are sent as null.
  if (map_.probed_at) m["probedAt"] = *map_.probed_at;
  return json::Value{{"state", std::move(m)}};
}

}  // namespace machine::autolevel
