/*
 * Writes a program once for each cell of a grid, with link lines after each copy. `run` reads the
 * source afresh for every piece, shifts absolute X and Y words by the cell's offset and pushes
 * each line through the stages to the writer. Reading piece 1 also collects what later pieces
 * depend on: the units and work offset of its first move, a tool length offset and the last tool,
 * so the pieces have to be made in order. Program end lines are held back and one is written after
 * the last link. The warnings are drawn up at the end from what was gathered.
 */
#include "job-library/grid.hpp"

#include <cmath>

#include <fmt/format.h>

#include "cnc-gcode/js_number.hpp"
#include "cnc-gcode/white_space.hpp"

namespace job_library::grid {

namespace {

namespace md = cnc_gcode::modes;
using cnc_gcode::number::format;
using error::JobError;

// Cells count from 1, so cell 1-1 stays in place; with a pitch of 50 by 40, cell 3-2 moves by 100
// and 40.
schema::Xy offset_of(const registry::Cell& c, const registry::GridParams& p) {
  return {(c.first - 1.0) * p.pitch.x, (c.second - 1.0) * p.pitch.y};
}

// The lines of the link after piece n (from 1) of `cells`.
// The modes a piece must find when it starts, as piece 1 found them: what the
// program chose before its first move, and what it later changed away from
// the state it started in.
struct StartState {
  bool inches = false;                 // the units of the first move
  std::optional<std::int64_t> wcs;     // the work offset of the first move, once the program chose one
  bool tool_offset = false;            // the program sets a tool length offset
};

// Codes are held in tenths: 540 gives G54 and 591 gives G59.1.
std::string g_word(std::int64_t code) {
  return code % 10 == 0 ? fmt::format("G{}", code / 10) : fmt::format("G{}.{}", code / 10, code % 10);
}

// After the last piece the link only retracts and restores the units. Otherwise it retracts,
// restates the modes, travels to the next piece's first position and only then starts the spindle
// again.
std::vector<std::string> link_lines(std::size_t n, const std::vector<registry::Cell>& cells,
                                    const registry::GridParams& p, const schema::Analysis& a, bool end_in_inches,
                                    const StartState& start) {
  std::vector<std::string> out;
  const bool driven = a.spindle.driven;
  const bool inches = start.inches;
  const std::size_t count = cells.size();
  // G21 must come before the Z word because `machine_z` is in millimetres, and G53 makes the
  // height independent of the work offset in force.
  auto retract = [&] {
    if (driven) out.emplace_back("M5");
    out.emplace_back("G21");
    out.push_back("G53 G0 Z" + format(p.link.machine_z, 3));
  };
  if (n == count) {
    out.emplace_back("(Vantrel: end)");
    retract();
    // The retract speaks millimetres; an inch program gets its units back for
    // whatever runs after it (the held-back end line may carry axis words).
    if (end_in_inches) out.emplace_back("G20");
    return out;
  }
  // `n` counts from 1, so index `n` is the cell after piece n; the return above ensures that there
  // is one.
  const auto& next = cells[n];
  out.push_back(fmt::format("(Vantrel: link to piece {} of {}, cell {}-{})", n + 1, count, next.first, next.second));
  retract();
  // Piece n may have left another work offset or a tool length offset in
  // force: the next piece must cut where piece 1 cut.
  std::string modal = inches ? "G17 G90 G94 G20" : "G17 G90 G94 G21";
  if (start.wcs) modal += " " + g_word(*start.wcs);
  if (start.tool_offset) modal += " G49";
  out.push_back(std::move(modal));
  if (a.first_position) {
    // Added up in millimetres and converted afterwards: a first X of 10.8 with a shift of 40 is
    // 50.8 mm, written as X2 in an inch program.
    double x = a.first_position->x + (next.first - 1.0) * p.pitch.x;
    double y = a.first_position->y + (next.second - 1.0) * p.pitch.y;
    const unsigned d = inches ? 4 : 3;
    if (inches) {
      x /= 25.4;
      y /= 25.4;
    }
    out.push_back("G0 X" + format(x, d) + " Y" + format(y, d));
  }
  if (driven) {
    const std::string start = a.spindle.direction == "ccw" ? "M4" : "M3";
    if (a.spindle.speed)
      out.push_back("S" + format(*a.spindle.speed, 3) + " " + start);
    else
      out.push_back(start);
    if (p.link.spindle_dwell_seconds > 0) out.push_back("G4 P" + format(p.link.spindle_dwell_seconds, 3));
  }
  return out;
}

}  // namespace

// Uses the same offsets as `run`, so the places reported here match the lines written there.
std::vector<produce::PlacedCell> placed(const std::vector<registry::Cell>& cells, const registry::GridParams& params) {
  std::vector<produce::PlacedCell> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back({c, offset_of(c, params)});
  return out;
}

// The first error from the source or the stages ends the run at once; lines pushed before it have
// already gone out.
std::expected<std::vector<schema::Warning>, JobError> run(const std::vector<registry::Cell>& cells,
                                                          const registry::GridParams& params,
                                                          const schema::Analysis& analysis,
                                                          const produce::OpenSource& open_source,
                                                          line::Stages& stages, produce::Writer& writer) {
  std::vector<std::uint32_t> left_out;  // pieces whose first tool change was commented out
  line::Tally machine;
  // Each end line replaces the one before, so the last one read in the last piece is what remains.
  std::optional<std::pair<std::string, line::SourceLine>> held;
  // The tool in force at the source's last tool change, found while piece 1 is
  // read; the analysis lists only the first tool changes.
  std::optional<std::int64_t> last_tool;
  bool end_in_inches = false;
  // Followed through piece 1 to find the state the later pieces start from.
  StartState start;
  bool moved = false;
  bool chose_wcs = false;
  analysis::State followed;
  analysis::Move move;
  text::Parsed parsed;
  md::Commands commands;
  std::string raw;

  const std::size_t count = cells.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(i + 1);
    const schema::Xy offset = offset_of(cells[i], params);
    md::Modes modes;
    std::optional<std::int64_t> tool;
    bool first_change_seen = false;

    auto reader = open_source();
    if (!reader) return std::unexpected(produce::unreadable_source(reader.error()));
    produce::LineReader lines(**reader);
    line::SourceLine k = 0;
    while (true) {
      auto more = lines.next(raw);
      if (!more) return std::unexpected(produce::unreadable_source(more.error()));
      if (!*more) break;
      ++k;
      const std::string_view bytes = produce::without_ending(raw);
      parsed.assign(bytes);
      if (parsed.tokens.empty()) {
        if (auto r = produce::push(stages, line::Line{std::string(bytes), line::piece_line, n, k}, writer); !r)
          return std::unexpected(std::move(r.error()));
        continue;
      }
      // Applied before any shifting, so a G90, G91, G20 or G21 on the same line already counts for
      // its X and Y.
      modes.apply(parsed.words);
      if (n == 1) {
        const auto report = analysis::step(followed, parsed, move);
        if (followed.modes.wcs) chose_wcs = true;
        // G43 (a tool table's offset), G43.1 (a given one), G43.2 (added).
        for (const std::int64_t g : parsed.g)
          if (g >= 430 && g <= 432) start.tool_offset = true;
        // `moved` is set only after this, so units or a work offset chosen on the first moving
        // line itself are still taken in.
        if (!moved) {
          start.inches = followed.modes.inches;
          start.wcs = followed.modes.wcs;
        }
        if (report == analysis::Report::move || report == analysis::Report::probe ||
            report == analysis::Report::home)
          moved = true;
      }
      // Held back in every piece, since an end line written between pieces would stop the program
      // before the next one.
      if (parsed.has_m(20) || parsed.has_m(300)) {
        held.emplace(std::string(bytes), k);
        continue;
      }
      // Remembered from line to line, because the T word may stand on an earlier line than the M6
      // that loads it.
      if (auto t = analysis::last_value(parsed, 'T')) tool = analysis::tool_number(*t);
      bool comment_out = false;
      if (parsed.has_m(60)) {
        if (n == 1) last_tool = tool;
        if (!first_change_seen) {
          first_change_seen = true;
          // With T1 as its only tool, a program finds T1 loaded when piece 2 starts, so that
          // change is commented out. If it changes from T1 to T2, piece 2 finds T2 and its change
          // to T1 stays.
          if (n > 1 && tool && !analysis.tools.empty() && last_tool && *last_tool == *tool) {
            comment_out = true;
            if (left_out.empty() || left_out.back() != n) left_out.push_back(n);
          }
        }
      }
      commands.g.assign(parsed.g.begin(), parsed.g.end());
      std::optional<text::Rewrite> rewrite;
      switch (commands.axis_words()) {
        case md::AxisWords::Motion:
          // Relative distances are the same in every cell; only absolute coordinates need the
          // shift.
          if (!modes.relative) {
            // The offset is in millimetres and the words in the program's units: in inches, a
            // shift of 50.8 becomes 2 and X1.5 becomes X3.5.
            const double scale = modes.inches ? 1 / 25.4 : 1.0;
            const unsigned d = modes.inches ? 4 : 3;
            const double dx = offset.x * scale, dy = offset.y * scale;
            auto x = analysis::last_value(parsed, 'X');
            auto y = analysis::last_value(parsed, 'Y');
            // Without a shift to apply, no rewrite is made and the line keeps its bytes, as
            // throughout cell 1-1.
            if ((x && dx != 0) || (y && dy != 0)) {
              rewrite.emplace(parsed);
              if (x && dx != 0) rewrite->set('X', d, *x + dx);
              if (y && dy != 0) rewrite->set('Y', d, *y + dy);
            }
          }
          break;
        case md::AxisWords::Machine:
          // Counted in piece 1 only, so the warning speaks of the program's lines and not of their
          // copies.
          if (n == 1) machine.add(k, cnc_gcode::text::trim(parsed.text));
          break;
        default: break;
      }
      std::string out;
      if (rewrite) {
        out = rewrite->render();
        if (comment_out) out = cnc_gcode::gcode::comment_out_m6(out);
      } else if (comment_out) {
        out = text::encode_like(bytes, cnc_gcode::gcode::comment_out_m6(parsed.text));
      } else {
        out = std::string(bytes);
      }
      if (auto r = produce::push(stages, line::Line{std::move(out), line::piece_line, n, k}, writer); !r)
        return std::unexpected(std::move(r.error()));
    }
    // Lets go of this piece's source before the next piece opens it again.
    reader->reset();
    // Only the last link reads this, so earlier pieces leave it false.
    if (n == count) end_in_inches = modes.inches;
    // A program that never chose a work offset left the one it started in;
    // one that chose its first only after moving started in G54.
    if (n == 1 && chose_wcs && !start.wcs) start.wcs = 540;
    for (auto& l : link_lines(n, cells, params, analysis, end_in_inches, start))
      if (auto r = produce::push(stages, line::Line{std::move(l), line::link_line, n, 0}, writer); !r)
        return std::unexpected(std::move(r.error()));
  }
  // Written after the last link, so the tool is retracted before the program ends.
  if (held && count > 0) {
    if (auto r = produce::push(stages, line::Line{std::move(held->first), line::end_line,
                                                  static_cast<std::uint32_t>(count), held->second},
                               writer);
        !r)
      return std::unexpected(std::move(r.error()));
  }

  std::vector<schema::Warning> warnings;
  const std::uint64_t changes = writer.tool_changes();
  if (changes >= 2)
    warnings.push_back(line::warning(
        "toolChanges", "grid", {{"count", json::Value(changes)}},
        fmt::format("The program changes tools {} times: each piece runs its own tool changes, in the program's order.",
                    changes)));
  if (!left_out.empty()) {
    json::Value pieces = json::Value::array();
    std::string names;
    for (auto p : left_out) {
      pieces.push_back(p);
      names += (names.empty() ? "" : ", ") + std::to_string(p);
    }
    // A piece is listed only when `last_tool` was known, so the fallback of 0 does not show up in
    // the warning.
    const std::int64_t t = last_tool.value_or(0);
    warnings.push_back(line::warning(
        "toolAlreadyLoaded", "grid", {{"pieces", pieces}, {"tool", json::Value(t)}},
        fmt::format("T{} is already in place when pieces {} start: their first tool change is left out (commented).",
                    t, names)));
  }
  if (machine.count > 0) warnings.push_back(line::machine_coordinates_warning("grid", machine, "shifted"));
  if (!analysis.spindle.driven)
    warnings.push_back(line::warning(
        "spindleNotDriven", "grid", {},
        "The program does not drive the spindle: it is neither stopped nor started again between pieces."));
  if (analysis.first_cut && !analysis.feed_before_first_cut)
    warnings.push_back(line::warning("feedNotSetBeforeCut", "grid", {{"line", json::Value(*analysis.first_cut)}},
                                     fmt::format("The program cuts (line {}) before it sets a feed: each piece after "
                                                 "the first cuts at the last feed of the one before.",
                                                 *analysis.first_cut)));
  if (analysis.bounds) {
    // A single row or column has no neighbour to overlap. Pieces 50 wide at a pitch of 40 overlap
    // by 10; at a pitch of 50 they just touch, without a warning.
    auto overlap = [&](const char* axis, bool several, double pitch, double size) {
      if (!several || !(pitch < size)) return;
      const double by = size - pitch;
      warnings.push_back(line::warning(
          "piecesOverlap", "grid", {{"axis", json::Value(axis)}, {"overlap", json::float_value(by)}},
          fmt::format("Neighbouring pieces overlap by {} mm along {}.", format(by, 3), axis)));
    };
    const auto& b = *analysis.bounds;
    overlap("x", params.columns > 1, params.pitch.x, b.max.x - b.min.x);
    overlap("y", params.rows > 1, params.pitch.y, b.max.y - b.min.y);
  }
  return warnings;
}

}  // namespace job_library::grid
