/*
 * Plays the command side of a Grbl 1.1h controller. Lines wait in received; interpret upper-cases
 * each and passes it to handle, which answers the $ commands and leaves G-code to handle_gcode.
 * That keeps the modal state and adds blocks to queue, while planned tracks where the queued moves
 * will end. Replies gather in output_ until take_output fetches them. While reply_pending is set,
 * the line before is still unanswered and no further one is read. alarm and reset drop queued work
 * and set planned back to position.
 */
#include "server/simulator/grbl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "server/simulator/text.hpp"

namespace simulator::grbl {
namespace {

constexpr std::string_view kBanner = "\r\nGrbl 1.1h ['$' for help]\r\n";

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string xyz(const Vec3& v) {
  return fmt::format("{},{},{}", text::fixed3(v[0]), text::fixed3(v[1]), text::fixed3(v[2]));
}

double number_of(std::string_view text) {
  auto v = text::parse_f64(text);
  return v ? *v : 0;
}

}  // namespace

std::vector<Setting> default_settings() {
  // The form of each text matters later: handle_setting writes a new value through fixed3 if the
  // old text has a point, and as a whole number if not.
  static constexpr std::pair<std::uint16_t, std::string_view> table[] = {
      {0, "10"},         {1, "25"},         {2, "0"},          {3, "0"},         {4, "0"},
      {5, "0"},          {6, "0"},          {10, "1"},         {11, "0.010"},    {12, "0.002"},
      {13, "0"},         {20, "1"},         {21, "1"},         {22, "1"},        {23, "0"},
      {24, "100.000"},   {25, "1500.000"},  {26, "250"},       {27, "1.000"},    {30, "24000"},
      {31, "0"},         {32, "0"},         {100, "80.000"},   {101, "80.000"},  {102, "400.000"},
      {110, "3000.000"}, {111, "3000.000"}, {112, "1000.000"}, {120, "200.000"}, {121, "200.000"},
      {122, "100.000"},  {130, "800.000"},  {131, "600.000"},  {132, "100.000"},
  };
  std::vector<Setting> out;
  out.reserve(std::size(table));
  for (auto [id, text] : table) out.push_back(Setting{id, std::string(text), number_of(text)});
  return out;
}

// Works in two passes. "g1 x10.5 (cut) y-3 ; end" becomes "G1X10.5Y-3" and then the words G 1, X
// 10.5 and Y -3. Error 1 means a letter was expected, error 2 that its number cannot be read.
std::expected<std::vector<Word>, std::uint8_t> normalize_line(std::string_view line) {
  // Clean: comments out, white space out, ASCII letters upper-cased.
  std::string clean;
  clean.reserve(line.size());
  bool comment = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(line, pos);
    // Tested before everything else, so that a ";" or "(" inside a comment is plain comment text.
    if (comment) {
      if (c == ')') comment = false;
      continue;
    }
    if (c == '(') {
      comment = true;
      continue;
    }
    if (c == ')') continue;
    if (c == ';') break;
    if (text::is_white_space(c)) continue;
    if (c >= 'a' && c <= 'z') {
      clean.push_back(static_cast<char>(c - 'a' + 'A'));
      continue;
    }
    clean.append(line.substr(start, pos - start));
  }
  // Read: a letter, then the longest run of digits, signs and points.
  std::vector<Word> words;
  for (std::size_t pos = 0; pos < clean.size();) {
    const char32_t c = text::next_code_point(clean, pos);
    if (!is_ascii_letter(c)) return std::unexpected(std::uint8_t{1});
    const std::size_t start = pos;
    // An exponent is not part of the run: "X1E3" reads as X 1 and E 3, and handle_gcode then
    // refuses E with error 20.
    while (pos < clean.size() && ((clean[pos] >= '0' && clean[pos] <= '9') || clean[pos] == '+' ||
                                  clean[pos] == '-' || clean[pos] == '.'))
      ++pos;
    auto value = text::parse_f64(std::string_view(clean).substr(start, pos - start));
    // Infinity (from hundreds of digits) would poison every coordinate.
    if (!value || !std::isfinite(*value)) return std::unexpected(std::uint8_t{2});
    words.push_back(Word{static_cast<char>(c), *value});
  }
  return words;
}

Grbl::Grbl() : settings(default_settings()) { output_.assign(kBanner); }

double Grbl::setting_value(std::uint16_t id) const {
  for (const auto& s : settings)
    if (s.id == id) return s.number;
  return 0;
}

// Machine position minus this is the work position. With G54 at 20 and G92 at 50 on X, machine 100
// is work 30; the tool length counts on Z alone.
Vec3 Grbl::work_offset() const {
  const Vec3& active = work_offsets[coordinate_system];
  return {active[0] + g92_offset[0], active[1] + g92_offset[1],
          active[2] + g92_offset[2] + tool_length_offset};
}

// ---- Output -------------------------------------------------------------

void Grbl::append(std::string_view text) {
  output_.append(text);
  output_.append("\r\n");
}

void Grbl::error(std::uint8_t code) { append(fmt::format("error:{}", code)); }

void Grbl::clear_line_buffer() {
  line_buffer.clear();
  line_characters = 0;
  line_in_comment = line_in_remark = line_overflow = false;
}

// Hands out the oldest bytes first and may give fewer than fit. With "A" and a two-byte character
// waiting and room for 2, it gives 1, so the character can arrive whole next time. With output
// waiting and room for at least one byte it gives at least one, so a caller that loops gets on.
std::size_t Grbl::take_output(std::span<char> dest) {
  const std::size_t available = output_.size() - output_start_;
  std::size_t n = std::min(available, dest.size());
  if (n < available) {
    // Do not cut a multi-byte character: back up to its first byte, unless
    // the character is longer than the whole destination.
    std::size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(output_[output_start_ + k]) & 0xC0) == 0x80) --k;
    if (k > 0) n = k;
  }
  std::copy_n(output_.data() + output_start_, n, dest.data());
  output_start_ += n;
  if (output_start_ == output_.size()) {
    output_.clear();
    output_start_ = 0;
  } else if (output_start_ > 4096 && output_start_ * 2 > output_.size()) {
    // Erasing moves the rest down, so it waits until more than half is spent: of 10000 bytes, 6000
    // taken are erased, 4500 are not yet.
    output_.erase(0, output_start_);
    output_start_ = 0;
  }
  return n;
}

// ---- Alarm and reset ----------------------------------------------------

void Grbl::alarm(std::uint8_t code) {
  queue.clear();
  received.clear();
  // The dropped moves will never run, so the next target must start from where the machine stands.
  planned = position;
  dwell_elapsed = 0;
  held = false;
  homed = false;
  reply_pending = false;
  mode = Mode::Alarm;
  spindle_mode = "M5";
  mist = false;
  flood = false;
  append(fmt::format("ALARM:{}", code));
}

// Stopping homing gives alarm 6 and stopping other running work alarm 3, while work stopped during
// a hold gives none. alarm sets the mode that decides on the unlock message at the end, so it has
// to come first. An alarm already on survives the reset; check mode does not.
void Grbl::reset() {
  if (!queue.empty()) {
    if (queue.front().kind == BlockKind::Homing) alarm(6);
    else if (!held) alarm(3);
    queue.clear();
  }
  received.clear();
  clear_line_buffer();
  planned = position;
  dwell_elapsed = 0;
  held = false;
  reply_pending = false;
  feed_override = rapid_override = spindle_override = 100;
  motion_mode = "G0";
  spindle_mode = "M5";
  feed_rate = 0;
  spindle_speed = 0;
  tool = 0;
  inches = false;
  absolute = true;
  plane_xy = true;
  mist = false;
  flood = false;
  // settings, work_offsets and the G28 and G30 positions are kept; the G92 offset and tool length
  // are not.
  g92_offset = {0, 0, 0};
  tool_length_offset = 0;
  if (mode == Mode::Check) mode = Mode::Normal;
  output_.append(kBanner);
  if (mode == Mode::Alarm) append("[MSG:'$H'|'$X' to unlock]");
}

// ---- Interpreter --------------------------------------------------------

bool Grbl::must_wait(const std::string& line) const {
  // The lines picked out here have to find the queue empty: a dwell, a probe, an offset or spindle
  // change, homing or a setting. A jog is exempt though it has a "=". A line that does not parse
  // is not held back either, so handle can answer it with its error.
  if (line == "$H") return true;
  if (line.starts_with('$')) return !line.starts_with("$J=") && line.find('=') != std::string::npos;
  if (line.empty() || line.starts_with('%')) return false;
  auto words = normalize_line(line);
  if (!words) return false;
  for (const Word& w : *words) {
    if (w.letter == 'G' && (w.value == 4 || w.value == 10 || w.value == 28.1 || w.value == 30.1 ||
                            w.value == 38.2 || w.value == 38.3 || w.value == 38.4 || w.value == 38.5))
      return true;
    if (w.letter == 'M' && (w.value == 0 || w.value == 1 || (w.value >= 3 && w.value <= 5) ||
                            (w.value >= 7 && w.value <= 9)) &&
        w.value == std::trunc(w.value))
      return true;
  }
  return false;
}

void Grbl::interpret() {
  while (!reply_pending && queue.size() < kPlannerBlocks && !received.empty()) {
    // A copy, since handle may clear received through reset or alarm; upper-casing makes "$h" the
    // same as "$H".
    std::string line = ascii_upper(received.front());
    // The line stays at the front of received, so the order of lines is kept, and is tried again
    // on a later call.
    if (must_wait(line) && !queue.empty()) return;
    received.pop_front();
    handle(line);
  }
}

// Exact matches and the $J= and $RST= prefixes come before the general "$" test, as handle_setting
// would refuse them with error 3. In an alarm the $ commands are still looked at, so that $X can
// unlock; G-code gets error 9.
void Grbl::handle(const std::string& line) {
  if (line == kOverflowedLine) return error(11);
  if (line.empty() || line.starts_with('%')) return append("ok");
  if (line == "$$") return report_settings();
  if (line == "$I") {
    append("[VER:1.1h.20190825:]");
    append("[OPT:V,15,128]");
    return append("ok");
  }
  if (line == "$G") return report_parser_state();
  if (line == "$#") return report_offsets();
  if (line == "$N") {
    append("$N0=");
    append("$N1=");
    return append("ok");
  }
  if (line == "$X") {
    if (mode == Mode::Alarm) {
      mode = Mode::Normal;
      append("[MSG:Caution: Unlocked]");
    }
    return append("ok");
  }
  if (line == "$H") {
    if (auto refused = home()) error(*refused);
    return;
  }
  if (line == "$C") {
    if (mode == Mode::Check) {
      // Leaving check mode is a full reset, which also puts mode back to Normal, so the banner
      // comes before this message.
      reset();
      append("[MSG:Disabled]");
      return append("ok");
    }
    if (mode == Mode::Normal && queue.empty()) {
      mode = Mode::Check;
      append("[MSG:Enabled]");
      return append("ok");
    }
    return error(8);
  }
  if (line == "$SLP") return append("ok");
  if (line.starts_with("$J=")) return handle_jog(line);
  if (line.starts_with("$RST=")) {
    const std::string_view what = std::string_view(line).substr(5);
    if (what == "$" || what == "*") settings = default_settings();
    if (what == "#" || what == "*") {
      work_offsets = {};
      g28_position = {0, 0, 0};
      g30_position = {0, 0, 0};
    }
    return append("ok");
  }
  if (line.starts_with('$')) return handle_setting(line);
  if (mode == Mode::Alarm) return error(9);
  handle_gcode(line);
}

void Grbl::report_settings() {
  for (const auto& s : settings) append(fmt::format("${}={}", s.id, s.text));
  append("ok");
}

void Grbl::report_parser_state() {
  const char* coolant = mist && flood ? "M7 M8" : mist ? "M7" : flood ? "M8" : "M9";
  append(fmt::format("[GC:{} G{} {} {} {} G94 {} {} T{} F{} S{}]", motion_mode, 54 + coordinate_system,
                     plane_xy ? "G17" : "G18", inches ? "G20" : "G21", absolute ? "G90" : "G91",
                     spindle_mode, coolant, tool, text::shortest(feed_rate),
                     text::shortest(spindle_speed)));
  append("ok");
}

void Grbl::report_offsets() {
  for (unsigned i = 0; i < 6; ++i) append(fmt::format("[G{}:{}]", 54 + i, xyz(work_offsets[i])));
  append(fmt::format("[G28:{}]", xyz(g28_position)));
  append(fmt::format("[G30:{}]", xyz(g30_position)));
  append(fmt::format("[G92:{}]", xyz(g92_offset)));
  append(fmt::format("[TLO:{}]", text::fixed3(tool_length_offset)));
  append(fmt::format("[PRB:{}:{}]", xyz(probe_position), probe_result.value_or(0)));
  append("ok");
}

void Grbl::handle_setting(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return error(3);
  auto id = text::parse_u16(std::string_view(line).substr(1, eq - 1));
  auto value = text::parse_f64(std::string_view(line).substr(eq + 1));
  if (!id || !value) return error(3);
  if (!queue.empty()) return error(8);
  if (*value < 0) return error(4);
  auto it = std::ranges::find_if(settings, [&](const Setting& s) { return s.id == *id; });
  if (it == settings.end()) return error(3);
  // The old text decides the new form, and the number is read back from the new text, so the value
  // in use is the one $$ reports.
  if (it->text.find('.') != std::string::npos) it->text = text::fixed3(*value);
  else it->text = fmt::format("{}", text::saturating_i64(*value));
  it->number = number_of(it->text);
  append("ok");
}

void Grbl::handle_jog(const std::string& line) {
  if (mode == Mode::Alarm) return error(9);
  if (mode == Mode::Check) return error(8);
  if (std::ranges::any_of(queue, [](const Block& b) { return b.kind != BlockKind::Jog; })) return error(8);
  auto words = normalize_line(std::string_view(line).substr(3));
  if (!words) return error(words.error());
  // Copies of the modal state: G20, G21, G90 and G91 in a jog hold for that line alone.
  bool jog_inches = inches;
  bool jog_absolute = absolute;
  bool machine = false;
  std::optional<double> feed;
  AxisWords axes;
  for (const Word& w : *words) {
    switch (w.letter) {
      case 'F': feed = w.value; break;
      case 'X': axes.value[0] = w.value; break;
      case 'Y': axes.value[1] = w.value; break;
      case 'Z': axes.value[2] = w.value; break;
      case 'G':
        if (w.value == 20) jog_inches = true;
        else if (w.value == 21) jog_inches = false;
        else if (w.value == 53) machine = true;
        else if (w.value == 90) jog_absolute = true;
        else if (w.value == 91) jog_absolute = false;
        else return error(16);
        break;
      default: return error(16);
    }
  }
  if (!feed) return error(22);
  // With G20, X1 F10 asks for 25.4 mm at a feed of 254.
  const double unit = jog_inches ? 25.4 : 1;
  const Vec3 goal = target(axes, jog_absolute, machine, unit);
  auto travel = check_travel(goal);
  if (!travel) return error(travel.error());
  planned = travel->target;
  queue.push_back(Block{BlockKind::Jog, 0, false, travel->target, *feed * unit, travel->hard_limit, false});
  append("ok");
}

// The loop first takes in the words: modal words change the state at once, one-time commands set a
// flag and axis values are kept raw. After it the flags are tried in a fixed order, each branch
// returns by itself, and plain motion comes last.
void Grbl::handle_gcode(const std::string& line) {
  auto words = normalize_line(line);
  if (!words) return error(words.error());

  AxisWords axes;
  double i = 0, j = 0;
  std::optional<double> l, p, r;
  bool g4 = false, g10 = false, g28 = false, g30 = false, g28_1 = false, g30_1 = false;
  bool g43_1 = false, g53 = false, g92 = false, g92_1 = false;

  for (const Word& w : *words) {
    const double v = w.value;
    switch (w.letter) {
      case 'F': feed_rate = inches ? v * 25.4 : v; break;
      case 'G':
        if (v == 0) motion_mode = "G0";
        else if (v == 1) motion_mode = "G1";
        else if (v == 2) motion_mode = "G2";
        else if (v == 3) motion_mode = "G3";
        else if (v == 4) g4 = true;
        else if (v == 10) g10 = true;
        else if (v == 17) plane_xy = true;
        else if (v == 18 || v == 19) plane_xy = false;
        else if (v == 20) inches = true;
        else if (v == 21) inches = false;
        else if (v == 28) g28 = true;
        else if (v == 30) g30 = true;
        else if (v == 28.1) g28_1 = true;
        else if (v == 30.1) g30_1 = true;
        else if (v == 38.2) motion_mode = "G38.2";
        else if (v == 38.3) motion_mode = "G38.3";
        else if (v == 38.4) motion_mode = "G38.4";
        else if (v == 38.5) motion_mode = "G38.5";
        else if (v == 40 || v == 61 || v == 91.1 || v == 93 || v == 94) {
        } else if (v == 43.1) g43_1 = true;
        else if (v == 49) tool_length_offset = 0;
        else if (v == 53) g53 = true;
        else if (v >= 54 && v <= 59) {
          if (v != std::trunc(v)) return error(20);
          coordinate_system = static_cast<unsigned>(v) - 54;
        } else if (v == 80) motion_mode = "G80";
        else if (v == 90) absolute = true;
        else if (v == 91) absolute = false;
        else if (v == 92) g92 = true;
        else if (v == 92.1) g92_1 = true;
        else return error(20);
        break;
      case 'M':
        if (v == 0 || v == 1) held = true;
        else if (v == 2 || v == 30) {
          motion_mode = "G0";
          spindle_mode = "M5";
          coordinate_system = 0;
          spindle_speed = 0;
          tool = 0;
          inches = false;
          absolute = true;
          plane_xy = true;
          mist = flood = false;
        } else if (v == 3) spindle_mode = "M3";
        else if (v == 4) spindle_mode = "M4";
        else if (v == 5) spindle_mode = "M5";
        else if (v == 6) {
        } else if (v == 7) mist = true;
        else if (v == 8) flood = true;
        else if (v == 9) mist = flood = false;
        else return error(20);
        break;
      case 'I': i = v; break;
      case 'J': j = v; break;
      case 'K':
      case 'N': break;
      case 'L': l = v; break;
      case 'P': p = v; break;
      case 'R': r = v; break;
      case 'S': {
        // A minimum above the maximum: the maximum wins.
        spindle_speed = std::min(std::max(v, setting_value(31)), setting_value(30));
        break;
      }
      // Clamped first, since converting a double outside the range of the integer type is
      // undefined; T3.7 becomes 3.
      case 'T': tool = static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)); break;
      case 'X': axes.value[0] = v; break;
      case 'Y': axes.value[1] = v; break;
      case 'Z': axes.value[2] = v; break;
      default: return error(20);
    }
  }

  // Taken after the loop, so G20 counts for the axis words of the whole line: "X1 G20" means the
  // same 25.4 mm as "G20 X1".
  const double unit = inches ? 25.4 : 1;
  if (mode == Mode::Check) return append("ok");

  if (g4) {
    queue.push_back(Block{BlockKind::Dwell, p.value_or(0), false, planned, 1, false, true});
    // No ok yet: interpret reads no further line until this is cleared.
    reply_pending = true;
    return;
  }
  if (g10) {
    const double pt = p ? std::trunc(*p) : 0;
    unsigned index = coordinate_system;
    // P1 to P6 are indexes 0 to 5, and no P or P0 means the active system. The test comes before
    // the cast and keeps the index within the six systems.
    if (pt > 6) return error(29);
    if (pt >= 1) index = static_cast<unsigned>(pt) - 1;
    Vec3& offset = work_offsets[index];
    if (l == 2.0) {
      for (int a = 0; a < 3; ++a)
        if (axes.value[a]) offset[a] = *axes.value[a] * unit;
    } else if (l == 20.0) {
      for (int a = 0; a < 3; ++a)
        if (axes.value[a]) {
          // Solves for the offset that makes the planned position read as the given value: planned
          // 50, X10 and a G92 offset of 5 give 35, and 50 - (35 + 5) is 10.
          offset[a] = planned[a] - *axes.value[a] * unit - g92_offset[a];
          if (a == 2) offset[a] -= tool_length_offset;
        }
    } else if (axes.any()) {
      return error(20);
    }
    return append("ok");
  }
  if (g92 || g92_1) {
    g92_offset = {0, 0, 0};
    if (g92) {
      const Vec3& active = work_offsets[coordinate_system];
      for (int a = 0; a < 3; ++a)
        if (axes.value[a]) {
          // The same idea for G92: planned 100, an active offset of 20 and X30 give 50. It uses
          // planned, not position, because G92 does not wait for the queue to empty.
          g92_offset[a] = planned[a] - active[a] - *axes.value[a] * unit;
          if (a == 2) g92_offset[a] -= tool_length_offset;
        }
    }
    return append("ok");
  }
  if (g43_1) {
    tool_length_offset = axes.value[2] ? *axes.value[2] * unit : 0;
    return append("ok");
  }
  if (g28_1 || g30_1) {
    (g28_1 ? g28_position : g30_position) = planned;
    return append("ok");
  }
  if (g28 || g30) {
    const Vec3 stored = g28 ? g28_position : g30_position;
    if (axes.any()) push_move(target(axes, absolute, false, unit), BlockKind::Rapid, 0);
    // handle lets no G-code in during an alarm, so Alarm here means the move above raised it and
    // the second must not be queued.
    if (mode != Mode::Alarm) push_move(stored, BlockKind::Rapid, 0);
    return append("ok");
  }

  if (!axes.any()) return append("ok");
  const Vec3 goal = target(axes, absolute, g53, unit);
  if (motion_mode == "G0") {
    push_move(goal, BlockKind::Rapid, 0);
  } else if (motion_mode == "G1") {
    if (feed_rate <= 0) return error(22);
    push_move(goal, BlockKind::Feed, feed_rate);
  } else if (motion_mode == "G2" || motion_mode == "G3") {
    if (feed_rate <= 0) return error(22);
    const ArcForm form = r ? ArcForm::Radius : ArcForm::CentreOffsets;
    if (!arc(goal, form, motion_mode == "G2", i * unit, j * unit, r.value_or(0) * unit)) return error(33);
  } else if (motion_mode.starts_with("G38.")) {
    if (auto refused = start_probe(goal, motion_mode, feed_rate)) return error(*refused);
  } else {
    return error(31);  // G80
  }
  // With reply_pending set, the ok is left for later.
  if (!reply_pending) append("ok");
}

}  // namespace simulator::grbl
