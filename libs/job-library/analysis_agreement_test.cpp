// The analysis pass reads each line's words once and skips the arc geometry
// that cannot widen the bounds. These tests hold it to the plain way of
// doing the same (kept below as it was written first: a search of the words
// per question, the modes from the words, every arc's box worked out) over
// random programs that mix every kind of line the pass tells apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cnc-gcode/js_number.hpp"
#include "job-library/analysis.hpp"

namespace {

using namespace job_library;
namespace md = cnc_gcode::modes;

namespace plain_pass {

using analysis::Move;
using analysis::Report;
using analysis::State;
using Kind = md::Motion::Kind;

// Searches from the end, so the last word of a letter decides: "X1 X2" gives 2. The search stops
// at that word even when it has no value, so "X1 X" gives nothing rather than 1.
std::optional<double> last_value(const text::Parsed& line, char letter) {
  for (auto it = line.words.rbegin(); it != line.words.rend(); ++it)
    if (it->letter == letter) return it->value;
  return std::nullopt;
}

// Applies one line to `state` and says what kind of line it was. `move` is filled on the path that
// returns Report::move; every other return leaves it as the caller passed it, so it must not be
// read after those.
Report plain_step(State& state, const text::Parsed& line, Move& move) {
  // Taken before the modes change, to be compared after. An unset offset counts as 540, so a first
  // G54 is no change and keeps the position.
  const auto before_wcs = state.modes.wcs.value_or(540);
  state.modes.apply(line.words);
  // The tracked coordinates belong to the old work offset, so after a change no axis is known
  // until a line gives it again.
  if (state.modes.wcs.value_or(540) != before_wcs) state.position = {};
  if (line.has_g(490)) state.position[2].reset();
  // Read after the modes are applied, so a G20 counts for its own line: "G20 X1" gives 25.4.
  // Positions are held in millimetres throughout.
  const double scale = state.modes.inches ? 25.4 : 1.0;
  std::array<std::optional<double>, 3> given;
  bool any = false;
  for (std::size_t a = 0; a < 3; ++a) {
    if (auto v = last_value(line, "XYZ"[a])) {
      given[a] = *v * scale;
      any = true;
    }
  }
  // A line without a G code continues the modal motion, so its axis words are a move by default.
  auto kind = md::AxisWords::Motion;
  if (!line.g.empty()) kind = md::Commands::of(line.words).axis_words();
  switch (kind) {
    // Machine coordinates say nothing about the place in work coordinates, so the named axes
    // become unknown and the others keep their value.
    case md::AxisWords::Machine:
      for (std::size_t a = 0; a < 3; ++a)
        if (given[a]) state.position[a].reset();
      return any ? Report::machine : Report::nothing;
    // The whole position is forgotten here, even if the line names just one axis.
    case md::AxisWords::Reference:
      state.position = {};
      return Report::home;
    case md::AxisWords::Data:
      for (std::size_t a = 0; a < 3; ++a) {
        if (!given[a]) continue;
        // G92 declares the current place to have the given values, so they become the position.
        // The other data codes leave the named axes unknown.
        if (line.has_g(920))
          state.position[a] = given[a];
        else
          state.position[a].reset();
      }
      return Report::setting;
    case md::AxisWords::Motion: break;
  }
  if (!any || state.modes.motion.kind == Kind::Off) return Report::nothing;
  // A probe may stop short of its target, so the axes it names are unknown afterwards.
  if (state.modes.motion.kind == Kind::Probe) {
    for (std::size_t a = 0; a < 3; ++a)
      if (given[a]) state.position[a].reset();
    return Report::probe;
  }
  // Must be copied before the loop below changes the position, since an arc needs its start as
  // well as its end.
  move.before = state.position;
  for (std::size_t a = 0; a < 3; ++a) {
    if (!given[a]) continue;
    // A relative distance from an unknown axis leads to no known place, so that axis stays
    // unknown. With X at 2, "G91 X1" gives 3; with X unknown it gives nothing.
    if (!state.modes.relative)
      state.position[a] = given[a];
    else if (state.position[a])
      *state.position[a] += *given[a];
  }
  move.after = state.position;
  move.motion = state.modes.motion;
  move.plane = state.modes.plane;
  // The caller reuses `move` from line to line, so the arc of an earlier line has to be cleared
  // before a straight move is reported.
  move.arc.reset();
  if (move.motion.kind == Kind::Clockwise || move.motion.kind == Kind::CounterClockwise) {
    cnc_gcode::arc::ArcWords words;
    for (std::size_t a = 0; a < 3; ++a) {
      if (auto v = last_value(line, "IJK"[a])) words.offsets[a] = *v * scale;
      // Records which axes the line itself gave, which the end position cannot tell: there an axis
      // may be known from an earlier line.
      words.axes[a] = given[a].has_value();
    }
    // The scale keeps the sign, which tells the longer arc from the shorter one: R-5 in inches
    // becomes -127.
    if (auto r = last_value(line, 'R')) words.radius = *r * scale;
    words.clockwise = move.motion.kind == Kind::Clockwise;
    move.arc = words;
  }
  return Report::move;
}

double at(const md::Point& p, std::size_t a) { return a == 0 ? p.x : a == 1 ? p.y : p.z; }

// Widens by the end point first, then by the arc's box. An axis still unknown adds nothing, and an
// arc without a box counts by its end alone.
void widen(analysis::Extents& e, const Move& move) {
  for (std::size_t a = 0; a < 3; ++a)
    if (move.after[a]) e.widen(a, *move.after[a]);
  if (!move.arc) return;
  if (auto box = analysis::arc_extents(move)) {
    // The box matters on the two axes of the arc's plane. The third axis runs straight to its end,
    // which has already been counted.
    const std::array<std::size_t, 2> axes = move.plane == md::Plane::XY   ? std::array<std::size_t, 2>{0, 1}
                                            : move.plane == md::Plane::ZX ? std::array<std::size_t, 2>{2, 0}
                                                                          : std::array<std::size_t, 2>{1, 2};
    for (std::size_t a : axes) {
      e.widen(a, at(box->min, a));
      e.widen(a, at(box->max, a));
    }
  }
}

// The reference for analysis::Pass: give it the lines in order through line(), then call finish()
// once. Modes, position and the facts that are set once carry over from line to line, so the order
// of the steps within line() matters too.
class Pass {
 public:
  void line(std::uint64_t number, const text::Parsed& p) {
    // A line with an expression is listed and then dropped: neither its modes nor its axis words
    // reach the state.
    if (p.has_expression) {
      list(out_.expressions, "expressions", number, p);
      return;
    }
    if (p.words.empty()) return;
    // Runs before plain_step, so it sees the modes left by the lines before. Once a refusal is set
    // no later line is checked, which keeps the first one.
    if (!refusal_) check_range(number, p);
    // Codes are held as ten times their number, so 100 to 109 is G10 to G10.9. A line is listed
    // once per matching code, so two such codes enter it twice.
    for (const std::int64_t code : p.g) {
      if ((code >= 100 && code <= 109) || (code >= 920 && code <= 923)) {
        list(out_.origin_moves, "originMoves", number, p);
      } else if (code == 540 || code == 550 || code == 560 || code == 570 || code == 580 || code == 590 ||
                 code == 591 || code == 592 || code == 593) {
        // If the program moved before naming an offset, those moves ran under the default, so 540
        // is the first. "G0 X1" then "G55" lists the G55, while "G55 G0 X1" as a first line lists
        // nothing, because moved_ is set further down.
        if (!first_work_offset_) first_work_offset_ = moved_ ? 540 : code;
        // Compared with the first offset, not the previous one: G54, G55, G54 lists the G55 alone.
        if (code != *first_work_offset_) list(out_.work_offset_changes, "workOffsetChanges", number, p);
      } else if (code == 530) {
        list(out_.machine_coordinates, "machineCoordinates", number, p);
      } else if (code == 280 || code == 300) {
        list(out_.home_returns, "homeReturns", number, p);
      }
    }
    // Tool, speed and feed are read before the codes that use them, so "T3 M6" records tool 3 and
    // "M3 S500" records speed 500, whatever the order of words.
    if (auto t = last_value(p, 'T')) tool_ = analysis::tool_number(*t);
    if (auto s = last_value(p, 'S')) speed_ = *s;
    if (last_value(p, 'F')) feed_seen_ = true;
    if (p.has_m(60)) {
      // Counts every change, including those the full list no longer takes.
      ++out_.tool_changes;
      if (out_.tools.size() >= analysis::list_limit)
        truncate("tools");
      else
        out_.tools.push_back(schema::ToolChange{tool_, number});
    }
    // Takes the first spindle start before any cut. First_cut is set later in this method, so an
    // M3 on the cutting line itself still counts. With M3 and M4 on one line, M3 decides.
    if (!out_.first_cut && !out_.spindle.driven && (p.has_m(30) || p.has_m(40))) {
      out_.spindle.driven = true;
      out_.spindle.line = number;
      out_.spindle.direction = p.has_m(30) ? "cw" : "ccw";
      out_.spindle.speed = speed_;
    }
    // Each end overwrites the one before, so the last in the program is kept; M30 goes before M2
    // on the same line.
    if (p.has_m(20) || p.has_m(300)) out_.program_end = schema::ProgramEnd{number, p.has_m(300) ? "M30" : "M2"};
    const Report report = plain_step(state_, p, move_);
    // Probes and home returns count as movement too, for the choice of the first work offset
    // above.
    if (report == Report::move || report == Report::probe || report == Report::home) moved_ = true;
    if (report != Report::move) return;
    const bool decided = last_value(p, 'X').has_value() || last_value(p, 'Y').has_value();
    // Tested before first_position is set below, so one line can fill both: after "G92 X0 Y0", the
    // line "G91 G0 X1" is entered here and also gives the first position 1, 0.
    if (decided && state_.modes.relative && !out_.first_position && !out_.relative_before_first_position)
      out_.relative_before_first_position = schema::Entry{number, p.shown()};
    const auto kind = state_.modes.motion.kind;
    // Reached for reported moves only, so a bare "G1" is no cut. An F on the cutting line already
    // counts as seen.
    if ((kind == Kind::Linear || kind == Kind::Clockwise || kind == Kind::CounterClockwise) && !out_.first_cut) {
      out_.first_cut = number;
      out_.feed_before_first_cut = feed_seen_;
    }
    widen(extents_, move_);
    // X and Y may become known on different lines: "G0 X1" then "G0 Y2" gives 1, 2 at the second
    // line.
    if (state_.position[0] && state_.position[1] && !out_.first_position) {
      out_.first_position = schema::FirstPosition{*state_.position[0], *state_.position[1], number};
      inches_at_first_position_ = state_.modes.inches;
    }
  }

  // Moves the result out, so the pass must not be given lines afterwards. The refusal is a
  // separate member and can still be read.
  schema::Analysis finish() && {
    out_.version = 1;
    // The units at the first position decide, even if the program switches later. Without a first
    // position, the mode at the end does.
    out_.units = inches_at_first_position_.value_or(state_.modes.inches) ? "in" : "mm";
    out_.bounds = extents_.bounds();
    return std::move(out_);
  }

  const std::optional<error::JobError>& refusal() const { return refusal_; }

 private:
  void check_range(std::uint64_t number, const text::Parsed& p) {
    bool inches = state_.modes.inches;
    // Finds the line's own unit before any value is judged, so a G20 counts for words on either
    // side of it, as it does in plain_step.
    for (const auto& w : p.words)
      if (w.letter == 'G' && w.value) {
        const auto code = cnc_gcode::gcode::code_of(*w.value);
        if (code == 200) inches = true;
        if (code == 210) inches = false;
      }
    for (const auto& w : p.words) {
      if (!w.value || std::string_view("XYZIJKR").find(w.letter) == std::string_view::npos) continue;
      const double mm = *w.value * (inches ? 25.4 : 1.0);
      // A value exactly at the limit passes. The comparison is in millimetres, while the message
      // gives the word in the program's unit.
      if (std::fabs(mm) <= analysis::coordinate_limit) continue;
      const std::string text = p.shown();
      refusal_ = error::JobError("outOfRange",
                                 fmt::format("Line {} ({}) gives {} {}{}: this server takes values up to {} mm "
                                             "from the origin. Check the program.",
                                             number, text, w.letter, cnc_gcode::number::format(*w.value, 4),
                                             inches ? " in" : " mm",
                                             cnc_gcode::number::format(analysis::coordinate_limit, 0)))
                     .with_value("line", json::Value(number))
                     .with_text("text", text)
                     .with_text("word", std::string(1, w.letter))
                     .with_number("limit", static_cast<std::uint64_t>(analysis::coordinate_limit));
      // One refusal per line, for the first word beyond the limit.
      return;
    }
  }
  // Adds a key once, so the keys stand in the order in which their lists first overflowed.
  void truncate(const char* key) {
    if (std::find(out_.truncated.begin(), out_.truncated.end(), key) == out_.truncated.end())
      out_.truncated.emplace_back(key);
  }
  void list(std::vector<schema::Entry>& into, const char* key, std::uint64_t number, const text::Parsed& p) {
    // A full list keeps its earliest entries and drops the new one.
    if (into.size() >= analysis::list_limit) {
      truncate(key);
      return;
    }
    into.push_back(schema::Entry{number, p.shown()});
  }

  State state_;
  analysis::Extents extents_;
  schema::Analysis out_;
  // Empty until a first position is found, which finish() tells apart from false.
  std::optional<bool> inches_at_first_position_;
  bool feed_seen_ = false;
  std::optional<std::int64_t> tool_;
  std::optional<double> speed_;
  std::optional<std::int64_t> first_work_offset_;
  bool moved_ = false;
  // Meaningful right after plain_step has returned Report::move; otherwise it still holds an
  // earlier move.
  Move move_;
  std::optional<error::JobError> refusal_;
};

}  // namespace plain_pass

// Random lines of every kind the pass tells apart. `far` in 1000 words lie
// beyond the coordinate limit. Arcs are mostly made valid (the end on the
// circle about the tracked position) so that their boxes count, in every
// plane; the others are refused by the geometry or malformed.
class RandomLines {
 public:
  RandomLines(std::uint64_t seed, int far) : rng_(seed), far_(far) {}

  std::string next() {
    // Out of 100 lines about 3 are comments, 1 each is empty, an expression or a message, 26 are
    // arcs and 68 are made of random words.
    const auto pick = rng_() % 100;
    if (pick < 3) return "(a comment line)";
    if (pick < 4) return "";
    if (pick < 5) return "G1 X[1 + 2] Y3";
    if (pick < 6) return "%msg hello";
    if (pick < 32) return arc();
    std::string out;
    const int words = 1 + static_cast<int>(rng_() % 5);
    for (int i = 0; i < words; ++i) {
      if (!out.empty()) out += rng_() % 8 == 0 ? "  " : " ";
      out += word();
    }
    if (rng_() % 12 == 0) out += " (trailing comment)";
    if (rng_() % 30 == 0) out = "n" + std::to_string(rng_() % 1000) + " " + out;
    return out;
  }

 private:
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  std::string number() {
    // The cast keeps the comparison signed, like far_.
    if (static_cast<int>(rng_() % 1000) < far_) return fmt::format("{:.1f}", uniform(-5e6, 5e6));
    switch (rng_() % 6) {
      case 0: return fmt::format("{}", static_cast<int>(rng_() % 200) - 100);
      case 1: return fmt::format("{:.4f}", uniform(-3, 3));
      // Within the limit in millimetres but not always in inches: 99000 in is 2,514,600 mm. A
      // program with `far` 0 can therefore be refused too.
      case 2: return fmt::format("{:.3f}", uniform(-99000, 99000));
      default: return fmt::format("{:.3f}", uniform(-150, 150));
    }
  }

  std::string word() {
    // Some codes appear in several spellings, such as "1", "01" and "1.0", which have to be read
    // as the same code.
    static const char* g[] = {"0",  "1",  "2",  "3",  "4",  "10", "17", "18", "19", "20", "21",  "28", "28.1",
                              "30", "30.1", "38.2", "38.4", "40", "43.1", "49", "53", "54", "55", "56",
                              "59.1", "59.3", "61", "80", "90", "91", "91.1", "92", "92.1", "92.3", "93", "94",
                              "00", "01", "1.0", "5.5"};
    static const char* m[] = {"0", "2", "3", "4", "5", "6", "06", "7", "8", "9", "30", "3.0"};
    const auto pick = rng_() % 100;
    if (pick < 30) return std::string("G") + g[rng_() % std::size(g)];
    if (pick < 38) return std::string("M") + m[rng_() % std::size(m)];
    if (pick < 40) return std::string(1, "XYZT"[rng_() % 4]);  // a letter without a value
    // Repeated letters are drawn more often: X has 3 chances in 18. The size less one leaves out
    // the terminating zero.
    static const char letters[] = "XXXYYYZZIJKRTSFFPL";
    const char letter = letters[rng_() % (sizeof letters - 1)];
    if (letter == 'T') return fmt::format("T{}", rng_() % 30);
    if (letter == 'S') return fmt::format("S{}", rng_() % 24000);
    std::string w(1, rng_() % 20 == 0 ? static_cast<char>(letter + ('a' - 'A')) : letter);
    return w + number();
  }

  // Builds the arc backwards: it picks a centre and a sweep, works out the end on that circle,
  // then writes the words that describe it.
  std::string arc() {
    const int plane = static_cast<int>(rng_() % 6);  // mostly XY
    const char* names[3][3] = {{"X", "Y", "I"}, {"Z", "X", "K"}, {"Y", "Z", "J"}};
    const char* second_offset[3] = {"J", "I", "K"};
    // Draws 0 to 3 give XY, 4 gives ZX and 5 gives YZ.
    const int p = plane < 4 ? 0 : plane - 3;
    std::string out;
    // The plane word is mostly left out, so an arc may also meet a plane its letters do not fit.
    if (rng_() % 8 == 0) out += p == 0 ? "G17 " : p == 1 ? "G18 " : "G19 ";
    const bool cw = rng_() % 2 == 0;
    out += cw ? "G2 " : "G3 ";
    // The sweep stays below a full turn, which is about 6.28 radians.
    const double i = uniform(-8, 8), j = uniform(-8, 8), a = uniform(0.2, 6);
    const double cx = u_ + i, cy = v_ + j, r = std::hypot(i, j);
    // The start seen from the centre lies at (-i, -j). A clockwise arc then lowers the angle, a
    // counterclockwise one raises it.
    const double start = std::atan2(-j, -i);
    const double end = start + (cw ? -a : a);
    const double eu = cx + r * std::cos(end), ev = cy + r * std::sin(end);
    const auto form = rng_() % 10;
    if (form < 6) {
      out += fmt::format("{}{:.4f} {}{:.4f} {}{:.4f} {}{:.4f}", names[p][0], eu, names[p][1], ev, names[p][2], i,
                         second_offset[p], j);
    } else if (form < 8) {
      // A sweep of more than half a turn needs the negative radius; the positive one would
      // describe the shorter arc between the same points.
      out += fmt::format("{}{:.4f} {}{:.4f} R{:.4f}", names[p][0], eu, names[p][1], ev, a > std::numbers::pi ? -r : r);
    } else if (form < 9) {
      out += fmt::format("{}{:.4f} {}{:.4f}", names[p][0], eu, names[p][2], i);  // one axis, one offset
    } else {
      out += fmt::format("X{} Y{} I{}", number(), number(), number());  // anything
    }
    // Follows the intended end of the arcs alone. Lines made of random words do not change it.
    u_ = eu;
    v_ = ev;
    // Now and then the arcs wander off, so that they widen the bounds.
    if (rng_() % 50 == 0) {
      u_ = uniform(-300, 300);
      v_ = uniform(-300, 300);
    }
    return out;
  }

  std::mt19937_64 rng_;
  int far_;
  double u_ = 0;
  double v_ = 0;
};

// Doubles are compared exactly, so both ways must do the same arithmetic. The ASSERT leaves this
// function before an absent arc could be read.
void expect_same_move(const analysis::Move& got, const analysis::Move& want) {
  EXPECT_EQ(got.before, want.before);
  EXPECT_EQ(got.after, want.after);
  EXPECT_EQ(got.motion, want.motion);
  EXPECT_EQ(got.plane, want.plane);
  ASSERT_EQ(got.arc.has_value(), want.arc.has_value());
  if (got.arc) {
    EXPECT_EQ(got.arc->offsets, want.arc->offsets);
    EXPECT_EQ(got.arc->radius, want.arc->radius);
    EXPECT_EQ(got.arc->clockwise, want.arc->clockwise);
    EXPECT_EQ(got.arc->axes, want.arc->axes);
  }
}

TEST(AnalysisAgreement, PassGivesWhatThePlainWayGives) {
  struct Case {
    std::uint64_t seed;
    int far;  // words beyond the limit, per 1000
    std::size_t lines;
  };
  const Case cases[] = {{1, 0, 20'000}, {2, 0, 20'000}, {3, 1, 5'000}, {4, 20, 300}, {5, 0, 3}, {6, 0, 40'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    RandomLines lines(c.seed, c.far);
    analysis::Pass pass;
    plain_pass::Pass want;
    text::Parsed parsed;
    std::string line;
    for (std::uint64_t n = 1; n <= c.lines; ++n) {
      line = lines.next();
      // The upload's parsers read words only; the analysis of a stored file
      // reads everything. Both give the same words.
      if (n % 2) parsed.assign_words(line);
      else parsed.assign(line);
      pass.line(n, parsed);
      want.line(n, parsed);
      // Checked after each line, so a difference is reported at the line that caused it.
      ASSERT_EQ(pass.refusal(), want.refusal()) << n << ": " << line;
    }
    const auto got = std::move(pass).finish();
    const auto expected = std::move(want).finish();
    EXPECT_EQ(got, expected);
    // A test that never met a bound, a refusal or a list would prove little.
    EXPECT_TRUE(expected.bounds);
    if (c.lines > 1000) {
      EXPECT_FALSE(expected.origin_moves.empty());
      EXPECT_FALSE(expected.home_returns.empty());
      EXPECT_FALSE(expected.expressions.empty());
      EXPECT_FALSE(expected.tools.empty());
    }
    if (c.far > 0) {
      EXPECT_TRUE(want.refusal());
    }
  }
}

TEST(AnalysisAgreement, StepGivesWhatThePlainWayGives) {
  for (std::uint64_t seed : {11, 12, 13}) {
    SCOPED_TRACE(seed);
    RandomLines lines(seed, 0);
    analysis::State state, want_state;
    analysis::Move move, want_move;
    // One counter per Report value, indexed by the value itself.
    std::array<int, 6> reports{};
    for (int n = 0; n < 20'000; ++n) {
      const std::string line = lines.next();
      const auto parsed = text::Parsed::parse(line);
      const auto report = analysis::step(state, parsed, move);
      const auto want = plain_pass::plain_step(want_state, parsed, want_move);
      // Both states carry on from line to line, so the test stops at the first difference instead
      // of reporting all that follow from it.
      ASSERT_EQ(report, want) << line;
      ASSERT_EQ(state.modes, want_state.modes) << line;
      ASSERT_EQ(state.position, want_state.position) << line;
      // On other reports the moves hold leftovers of earlier lines, so they are not compared.
      if (report == analysis::Report::move) expect_same_move(move, want_move);
      ++reports[static_cast<std::size_t>(report)];
    }
    // Every kind of report was met.
    for (int r : reports) EXPECT_GT(r, 0);
  }
}

// The bounds of arcs alone, where the box decides: arcs inside the bounds
// met so far, arcs that cross them by a little and by a whole quarter, in
// every plane.
TEST(AnalysisAgreement, ArcBoundsInAndAcrossTheExtents) {
  const std::vector<std::vector<std::string>> programs = {
      {"G0 X-20 Y-20", "G0 X20 Y20", "G0 X0 Y0", "G2 X10 Y0 I5 J0", "G3 X0 Y0 I-5 J0"},
      {"G0 X-20 Y-20", "G0 X20 Y20", "G0 X15 Y18", "G2 X25 Y18 I5 J0"},  // the top of the circle passes 20
      {"G0 X0 Y0", "G2 X10 Y0 R5", "G2 X0 Y0 R5", "G3 X10 Y0 R-5"},
      {"G0 X-5 Y-5 Z-5", "G0 X5 Y5 Z5", "G18 G0 X0 Z0", "G2 X2 Z0 I1 K0", "G2 X0 Z0 I-4 K0"},
      {"G0 X-5 Y-5 Z-5", "G0 X5 Y5 Z5", "G19 G0 Y0 Z0", "G3 Y2 Z0 J1 K0", "G3 Y0 Z0 J-4.5 K0"},
      {"G0 X0 Y0", "G0 X10 Y10", "G2 X0 Y0 I-5 J-5"},  // starts at a corner of the extents
      {"G20 G0 X0 Y0", "G0 X1 Y1", "G3 X0 Y0 I-0.5 J-0.5", "G2 X1 Y1 I0.5 J0.5"},
      {"G0 X0 Y0", "G2 X10 Y0 I5 J0.2"},  // an end off the circle within the tolerance
      {"G0 X0 Y0", "G2 X10 Y0 I3 J0"},    // refused by the geometry: no box
  };
  for (const auto& program : programs) {
    SCOPED_TRACE(program.back());
    analysis::Pass pass;
    plain_pass::Pass want;
    std::uint64_t n = 0;
    for (const auto& l : program) {
      const auto parsed = text::Parsed::parse(l);
      pass.line(++n, parsed);
      want.line(n, parsed);
    }
    const auto got = std::move(pass).finish();
    const auto expected = std::move(want).finish();
    // Without this, two analyses with no bounds would agree and prove nothing.
    ASSERT_TRUE(expected.bounds);
    EXPECT_EQ(got.bounds, expected.bounds);
  }
  // The one that crosses the extents by the top of its circle widens them to it.
  analysis::Pass pass;
  std::uint64_t n = 0;
  for (const char* l : {"G0 X-20 Y-20", "G0 X20 Y20", "G0 X15 Y18", "G2 X25 Y18 I5 J0"})
    pass.line(++n, text::Parsed::parse(l));
  const auto bounds = std::move(pass).finish().bounds;
  ASSERT_TRUE(bounds);
  // The centre is (20, 18) and the radius 5. Clockwise from (15, 18) the arc passes over the top
  // at Y 23 and ends at X 25. Fixed numbers hold the pass to the true bounds, not just to the
  // plain way.
  EXPECT_EQ(bounds->max.x, 25);
  EXPECT_EQ(bounds->max.y, 23);
}

}  // namespace
