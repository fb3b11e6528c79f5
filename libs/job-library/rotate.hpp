#pragma once
// The rotate stage: turns every move of the product about a pivot in the X/Y
// plane. X and Y words are set to the turned position, centre offsets of X/Y
// arcs are turned, an R radius that rounding would leave too short is
// lengthened, and arcs in the G18 or G19 plane, which no longer lie in their
// plane once turned, are cut into straight G1 segments. Z is left alone and
// lines in machine coordinates are never touched.
//
// A move can only be turned when both its X and Y are known: an absolute move
// that names one of them while the other was never given, or was left unknown
// by a line in machine coordinates or a probing move, would be turned about an
// invented point. The stage records the first such line; production refuses
// the program with it.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cnc-gcode/modes.hpp"
#include "job-library/error.hpp"
#include "job-library/line.hpp"
#include "job-library/schema.hpp"
#include "job-library/text.hpp"

namespace job_library::rotate {

class Rotate final : public line::Stage {
 public:
  // `cos` and `sin` of the angle (counter-clockwise seen from above), and
  // the pivot in millimetres.
  Rotate(double cos, double sin, schema::Xy pivot);

  void push(line::Line line, std::vector<line::Line>& out) override;
  // arcsSplit, then machineCoordinates, each when it counted a line.
  std::vector<schema::Warning> warnings() override;

  // The refusal of the first move whose X or Y would have been invented.
  const std::optional<error::JobError>& refusal() const { return refusal_; }
  // Also keeps that refusal in `*slot`, which outlives the stage.
  void report_refusal_to(std::optional<error::JobError>* slot) { slot_ = slot; }

 private:
  struct Point {
    double x = 0;
    double y = 0;
  };

  Point turn(Point p) const;
  Point turn_increment(Point d) const;
  unsigned decimals() const { return modes_.inches ? 4 : 3; }
  double scale() const { return modes_.inches ? 25.4 : 1.0; }

  // Cuts a G2 or G3 of the G18 or G19 plane into G1 segments; false when the
  // line's words make no valid arc.
  bool cut_arc(const line::Line& in, std::vector<line::Line>& out, const std::optional<std::string>& owed);
  void turn_move(const line::Line& in, std::vector<line::Line>& out, const std::optional<std::string>& owed);
  void refuse(const line::Line& in);
  void refuse_with(error::JobError e);
  // Writes an R arc of the G17 plane from `start` to `end` (program units, as
  // stated, before turning) with its turned centre as I and J, measured from
  // `turned_start` (millimetres) as printed; false when the words make no arc.
  bool write_centre(text::Rewrite& rewrite, Point start, Point end, double radius, Point turned_start) const;

  cnc_gcode::modes::Modes modes_;
  cnc_gcode::modes::Commands commands_;
  std::optional<cnc_gcode::modes::Motion> pending_motion_;
  line::Tally arcs_;
  std::set<std::string> planes_;
  line::Tally machine_lines_;
  double cos_;
  double sin_;
  schema::Xy pivot_;
  double position_[3] = {0, 0, 0};  // as the program states it, millimetres
  Point turned_;                    // after turning, millimetres
  bool known_[2] = {false, false};  // whether the program's X and Y are known
  std::optional<error::JobError> refusal_;
  std::optional<error::JobError>* slot_ = nullptr;
  text::Parsed parsed_;
  // The last X, Y, Z words of the line being turned.
  std::optional<double> value_[3];
  bool present_[3] = {false, false, false};
};

// `text` with the owed motion word in front, or `text` itself.
std::string motion_prefixed(std::string_view text, const std::optional<std::string>& owed);
// `value` as it will be printed with `decimals`, read back as a number.
double printed(double value, unsigned decimals);

}  // namespace job_library::rotate
