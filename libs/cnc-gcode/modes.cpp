/*
 * Turns the words of a line into changes of modal state and coordinate offsets. Commands sorts the
 * codes by letter, Modes keeps what stays in force between lines, and Frames combines both with
 * the axis values and the machine position. The modes must therefore be current before the frames
 * are updated, as units and the active offset come from them.
 */
#include "cnc-gcode/modes.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace cnc_gcode::modes {

std::string Motion::word() const {
  switch (kind) {
    case Kind::Rapid:
      return "G0";
    case Kind::Linear:
      return "G1";
    case Kind::Clockwise:
      return "G2";
    case Kind::CounterClockwise:
      return "G3";
    case Kind::Off:
      return "G80";
    case Kind::Probe:
      break;
  }
  // Probe codes carry a decimal: 382 splits into 38 and 2, giving "G38.2".
  return fmt::format("G{}.{}", code / 10, code % 10);
}

void Modes::apply(std::span<const gcode::Word> words) {
  for (const gcode::Word& w : words)
    if (w.letter == 'G' && w.value) apply(gcode::code_of(*w.value));
}

void Modes::apply(std::span<const std::int64_t> g_codes) {
  for (const std::int64_t code : g_codes) apply(code);
}

std::size_t Modes::work_offset_index() const {
  if (!wcs) return 0;
  // 570 gives 3 and 593 gives 53 / 10 = 5. The clamp comes before the cast, because a negative
  // index would turn into a huge one and reach past the six slots.
  const std::int64_t index = (*wcs - 540) / 10;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, 5));
}

Commands Commands::of(std::span<const gcode::Word> words) {
  Commands c;
  c.assign(words);
  return c;
}

void Commands::assign(std::span<const gcode::Word> words) {
  gcode::codes_of(words, 'G', g);
  gcode::codes_of(words, 'M', m);
}

bool Commands::has_g(std::int64_t code) const {
  return std::find(g.begin(), g.end(), code) != g.end();
}

// The order of the tests is the precedence: data codes beat a reference return, which beats G53.
AxisWords Commands::axis_words() const {
  for (std::int64_t code : {100, 281, 301, 431, 920, 921, 922, 923}) {
    if (has_g(code)) return AxisWords::Data;
  }
  if (has_g(280) || has_g(300)) return AxisWords::Reference;
  if (has_g(530)) return AxisWords::Machine;
  return AxisWords::Motion;
}

bool Commands::ends_program() const {
  return std::any_of(m.begin(), m.end(), [](std::int64_t c) { return c == 20 || c == 300; });
}

namespace {

// The value of the last word with `letter`, absent when there is none or the
// last one has no value.
std::optional<double> last_value(std::span<const gcode::Word> words, char letter) {
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (it->letter == letter) return it->value;
  }
  return std::nullopt;
}

}  // namespace

// The order of the blocks matters: G92 is worked out from the offset that a G10 on the same line
// has just written, but with the tool length from before the line.
void Frames::apply(std::span<const gcode::Word> words, const Commands& commands, const Modes& modes,
                   const Point& machine) {
  const double scale = modes.inches ? 25.4 : 1.0;
  auto given = [&](char letter) -> std::optional<double> {
    const auto v = last_value(words, letter);
    if (!v) return std::nullopt;
    return *v * scale;
  };
  const std::optional<double> x = given('X');
  const std::optional<double> y = given('Y');
  const std::optional<double> z = given('Z');
  const std::size_t active = modes.work_offset_index();

  if (commands.has_g(100)) {
    std::size_t slot = active;
    if (const auto p = last_value(words, 'P')) {
      // P is no length and stays unscaled. The range is tested before the cast, so 5.5 rounds to 6
      // and picks slot 5, while 7 keeps the active slot.
      const double r = std::round(*p);
      if (r >= 1 && r <= 6) slot = static_cast<std::size_t>(r) - 1;
    }
    const auto l = last_value(words, 'L');
    const bool l20 = l && std::round(*l) == 20;
    Point& offset = work[slot];
    if (l20) {
      // Solves the equation of work_position for the offset: machine 100, G92 offset 5 and X0 give
      // 95.
      if (x) offset.x = machine.x - *x - g92.x;
      if (y) offset.y = machine.y - *y - g92.y;
      if (z) offset.z = machine.z - *z - g92.z - tool_length;
    } else {
      if (x) offset.x = *x;
      if (y) offset.y = *y;
      if (z) offset.z = *z;
    }
  }
  if (commands.has_g(920)) {
    const Point& offset = work[active];
    if (x) g92.x = machine.x - offset.x - *x;
    if (y) g92.y = machine.y - offset.y - *y;
    if (z) g92.z = machine.z - offset.z - *z - tool_length;
  }
  if (commands.has_g(921)) g92 = Point{};
  if (commands.has_g(431)) tool_length = z.value_or(0.0);
  if (commands.has_g(490)) tool_length = 0;
  if (commands.has_g(281)) g28 = machine;
  if (commands.has_g(301)) g30 = machine;
}

Point Frames::work_position(const Point& machine, const Modes& modes) const {
  const Point& offset = work[modes.work_offset_index()];
  return {machine.x - offset.x - g92.x, machine.y - offset.y - g92.y,
          machine.z - offset.z - g92.z - tool_length};
}

}  // namespace cnc_gcode::modes
