#pragma once
// The surface-correction stage: every Z the program commands is raised or
// lowered by the height of the probed surface under that X/Y point, so that a
// program written for flat stock cuts at a constant depth below the real
// surface. Long moves are cut into segments of half the probe grid's step and
// arcs into straight segments, each with its own corrected Z.
//
// Only moves whose start and end are fully known in absolute distances are
// corrected; the others pass unchanged and are counted by why, for the
// warnings after the last line.

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cnc-gcode/modes.hpp"
#include "job-library/line.hpp"
#include "job-library/schema.hpp"
#include "job-library/surface_map.hpp"
#include "job-library/text.hpp"

namespace job_library::surface {

// A position whose coordinates may be unknown, in millimetres.
using Position = std::array<std::optional<double>, 3>;

class SurfaceCorrection final : public line::Stage {
 public:
  SurfaceCorrection(surface_map::Surface surface, double arc_tolerance = 0.002);

  void push(line::Line line, std::vector<line::Line>& out) override;
  // arcsSplit, relativeNotCorrected, outsideMap,
  // notCorrectedAfterMachineCoordinates, notCorrectedBeforeFirstZ,
  // notCorrectedAfterToolOffset, then notCorrectedWithoutHeight; each only
  // when it counted a line.
  std::vector<schema::Warning> warnings() override;

  // Keeps in `*slot`, which outlives the stage, the refusal of the first line
  // that would become more than line::expansion_limit lines; such a line is
  // dropped and production is to stop.
  void report_refusal_to(std::optional<error::JobError>* slot) { slot_ = slot; }

 private:
  enum class ZState { BeforeFirstZ, AfterMachine, AfterToolOffset, Given };

  void pass_uncorrected(line::Line& in, const Position& target, const std::optional<std::string>& owed,
                        std::vector<line::Line>& out);
  void correct(line::Line& in, const Position& target, const std::optional<std::string>& owed,
               std::vector<line::Line>& out);
  double scale() const { return modes_.inches ? 25.4 : 1.0; }
  unsigned decimals() const { return modes_.inches ? 4 : 3; }

  cnc_gcode::modes::Modes modes_;
  cnc_gcode::modes::Commands commands_;
  Position source_;
  Position corrected_;
  std::optional<cnc_gcode::modes::Motion> pending_motion_;
  surface_map::Surface surface_;
  double arc_tolerance_;
  ZState z_state_ = ZState::BeforeFirstZ;
  line::Tally arcs_;
  line::Tally relative_lines_;
  line::Tally outside_lines_;
  line::Tally after_machine_;
  line::Tally after_tool_offset_;
  line::Tally before_first_z_;
  line::Tally without_height_;
  std::set<std::string> planes_;
  std::set<std::uint32_t> outside_pieces_;
  double outside_distance_ = 0;
  text::Parsed parsed_;
  std::array<std::optional<double>, 3> value_;  // the last X, Y, Z values
  std::array<bool, 3> present_{};
  std::vector<schema::Xyz> points_;
  std::optional<error::JobError>* slot_ = nullptr;
};

// How many points straight_points gives for a move of `length` cut every
// `step` (the same units), before it makes them.
std::uint64_t straight_count(double length, double step);

// The source position after a line: each stated axis (in millimetres) known.
Position target(const Position& from, const std::array<std::optional<double>, 3>& stated);

// Points every `step` along the straight move from `start` to `end`, then the
// end (all in program units); just the end when the move or the step is 0.
void straight_points(const schema::Xyz& start, const schema::Xyz& end, double step, std::vector<schema::Xyz>& out);

}  // namespace job_library::surface
