#pragma once
// Autolevel probing: the height of an uneven work surface measured on a
// rectangular grid. `Autolevel` checks the app's parameters, plans the grid,
// gives the G-code that probes every point, records one probed position per
// answered probe and keeps the finished map in the machine configuration. The
// map remembers the work zero it was probed with, so that a later move of the
// work zero marks it stale.
//
// One session probes the planned points in order. Only the answers to the
// session's own probing lines are recorded: a probe result that belongs to
// something else (a tool-change probe, a "$#" reply, an app's own probe)
// never fills the grid, and an error or alarm ends the session as failed
// without keeping anything.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cnc-controller/controller.hpp"
#include "cnc-controller/machine_state.hpp"
#include "job-library/surface_map.hpp"
#include "json/value.hpp"
#include "server/machine/autolevel/surface_map.hpp"
#include "server/machine/store.hpp"
#include "support/error.hpp"

namespace machine::autolevel {

using MachineState = cnc_controller::state::MachineState;
using ProbeReport = cnc_controller::controller::ProbeReport;

namespace grid {

// At most this many points are probed in one session.
inline constexpr std::size_t kPointLimit = 10000;

struct ProbeGrid {
  double start_x = 0, end_x = 0, step_x = 10;
  double start_y = 0, end_y = 0, step_y = 10;
};

struct GridError {
  enum class Kind { non_positive_step, not_numbers, too_many_points };
  Kind kind;
  std::uint64_t count = 0;  // too many points: how many

  std::string message() const;
};

// Row by row from (start_x, start_y), each row from start_x upward; the
// coordinates are sums of the steps, with the rounding of those sums.
std::expected<std::vector<Point2>, GridError> probe_points(const ProbeGrid& grid);

}  // namespace grid

// Lines that probe one planned point.
inline constexpr std::size_t kLinesPerPoint = 7;

struct AutolevelEvent {
  enum class Kind { update, complete, map, error };
  Kind kind;
  std::optional<json::Value> payload;  // none for complete

  // "autolevel:update", "autolevel:complete", "autolevel:map", "autolevel:error"
  const char* event() const;
  const std::optional<json::Value>& data() const { return payload; }
};

// An absent or empty wcs is "G54"; the offset is the first three values read
// as JavaScript numbers, missing values and NaN counting as 0.
WorkZero make_work_zero(const std::optional<std::string>& wcs, const std::vector<json::Value>& offset);
// The work zero in force: the parser state's "wcs" word and the reported
// work coordinate offset.
WorkZero current_work_zero(const MachineState& state);
// True when the work zero differs from the one the map was probed with (the
// wcs word, or an offset axis by more than 0.001); false without a record.
bool is_stale(const SurfaceMap& map, const WorkZero& now);
// The stored surface-map document of probed positions (version 1, in mm).
job_library::surface_map::SurfaceMap surface_map(const std::vector<Point3>& points, std::uint64_t probed_at_ms,
                                                 const std::optional<WorkZero>& probed_with);
// The "autolevel:map" event of a map.
AutolevelEvent map_json(const SurfaceMap& map, const WorkZero& now);

class Autolevel {
 public:
  // What `start` asks the controller to do.
  struct Plan {
    std::vector<std::string> lines;
    std::size_t points = 0;  // 0 for a test probe: no session is started
  };

  // Takes the map the configuration holds (an empty one when none).
  explicit Autolevel(store::ConfigStore store);

  // Checks the parameters and plans: a test probe ("mode": "test") only
  // gives its five lines; otherwise the map is reset to the planned points
  // and every point's seven lines are given. The configuration keeps the
  // previous map until the new one is complete.
  std::expected<Plan, std::string> start(const json::Value& parameters, const MachineState& state);
  // The lines of planned point k, as `start` gave them.
  std::vector<std::string> point_lines(std::size_t k) const;
  // Records the answer to the current point's probe.
  std::vector<AutolevelEvent> on_probe(const ProbeReport& report, const MachineState& state);
  // Ends a session that cannot go on: the points probed so far are dropped
  // and the map the configuration holds is in force again. Gives the error
  // event to send.
  AutolevelEvent failed(const std::string& why);
  void completed_at(std::int64_t ms);
  // Forgets the map, in memory and in the configuration.
  support::Result<> stop();
  std::optional<AutolevelEvent> staleness_changed(const MachineState& state);
  json::Value probe_state_reply() const;
  support::Result<> keep_map();

  // Points planned and not all probed.
  bool probing() const;
  std::size_t next_point() const { return map_.probed_positions.size(); }
  const SurfaceMap& map() const { return map_; }

 private:
  store::ConfigStore store_;
  SurfaceMap map_;
  std::vector<std::string> lines_;
  bool stale_ = false;
};

}  // namespace machine::autolevel
