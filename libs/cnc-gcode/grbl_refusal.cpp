#include "cnc-gcode/grbl_refusal.hpp"

#include <array>
#include <cmath>

#include "cnc-gcode/white_space.hpp"

namespace cnc_gcode::grbl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Step over white space and block-delete slashes, which the controller ignores
// wherever they stand. Nearly every line is ASCII, which is looked at here;
// only other bytes ask whether a wider white-space character starts there.
[[gnu::always_inline]] inline std::size_t skip(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '/' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
    } else if (c < 0x80) {
      break;
    } else if (std::size_t n = text::white_space_at(s, i)) {
      i += n;
    } else {
      break;
    }
  }
  return i;
}

// The shape of the words in the text: 1 when something other than a letter
// stands where a word begins, 2 when a letter has no digits after it.
std::optional<std::uint8_t> check_text(std::string_view s) {
  std::size_t i = skip(s, 0);
  while (i < s.size()) {
    if (!is_letter(s[i])) return 1;
    i = skip(s, i + 1);
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i = skip(s, i + 1);
    bool point = false;
    std::size_t digits = 0;
    while (i < s.size()) {
      if (is_digit(s[i])) {
        ++digits;
      } else if (s[i] == '.' && !point) {
        point = true;
      } else {
        break;
      }
      i = skip(s, i + 1);
    }
    if (digits == 0) return 2;
  }
  return std::nullopt;
}

// Whether the text has the shape of nearly every line written by a program:
// words of a letter, an optional sign and digits with at most one point,
// apart by spaces or by nothing. Such a text is one that check_text passes;
// false leaves the text to check_text, which judges every other one.
bool plain_shape(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    while (p != end && *p == ' ') ++p;
    if (p == end) return true;
    if (!is_letter(*p)) return false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    const char* const number = p;
    while (p != end && is_digit(*p)) ++p;
    bool digits = p != number;
    if (p != end && *p == '.') {
      ++p;
      const char* const fraction = p;
      while (p != end && is_digit(*p)) ++p;
      digits = digits || p != fraction;
    }
    if (!digits) return false;
    if (p != end && *p != ' ' && !is_letter(*p)) return false;
  }
}

enum class AxisCommand : std::uint8_t { None, Motion, NonModal, ToolLength };

enum Group : std::uint8_t {
  MotionGroup,
  NonModalGroup,
  PlaneGroup,
  UnitsGroup,
  CutterGroup,
  ToolLengthGroup,
  WcsGroup,
  PathGroup,
  DistanceGroup,
  ArcDistanceGroup,
  FeedModeGroup,
};

struct GEntry {
  AxisCommand axis;
  Group group;
};

std::optional<GEntry> g_entry(std::int64_t code) {
  switch (code) {
    case 0:
    case 10:
    case 20:
    case 30:
    case 382:
    case 383:
    case 384:
    case 385:
      return GEntry{AxisCommand::Motion, MotionGroup};
    case 800:
      return GEntry{AxisCommand::None, MotionGroup};
    case 40:
    case 281:
    case 301:
    case 530:
    case 921:
      return GEntry{AxisCommand::None, NonModalGroup};
    case 100:
    case 280:
    case 300:
    case 920:
      return GEntry{AxisCommand::NonModal, NonModalGroup};
    case 170:
    case 180:
    case 190:
      return GEntry{AxisCommand::None, PlaneGroup};
    case 200:
    case 210:
      return GEntry{AxisCommand::None, UnitsGroup};
    case 400:
      return GEntry{AxisCommand::None, CutterGroup};
    case 431:
    case 490:
      return GEntry{AxisCommand::ToolLength, ToolLengthGroup};
    case 540:
    case 550:
    case 560:
    case 570:
    case 580:
    case 590:
      return GEntry{AxisCommand::None, WcsGroup};
    case 610:
      return GEntry{AxisCommand::None, PathGroup};
    case 900:
    case 910:
      return GEntry{AxisCommand::None, DistanceGroup};
    case 911:
      return GEntry{AxisCommand::None, ArcDistanceGroup};
    case 930:
    case 940:
      return GEntry{AxisCommand::None, FeedModeGroup};
    default:
      return std::nullopt;
  }
}

// The M-code groups: 0 stopping, 1 spindle, 2 coolant; -1 for M6 (no group),
// absent for codes the controller does not know.
std::optional<int> m_group(std::int64_t code) {
  switch (code) {
    case 0:
    case 10:
    case 20:
    case 300:
      return 0;
    case 30:
    case 40:
    case 50:
      return 1;
    case 70:
    case 80:
    case 90:
      return 2;
    case 60:
      return -1;
    default:
      return std::nullopt;
  }
}

// The letters of the words that carry a value rather than a command.
constexpr std::string_view value_letters = "FIJKLNPRSTXYZ";

// Position of each letter in value_letters, or -1.
constexpr std::array<std::int8_t, 256> value_letter_table = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < value_letters.size(); ++i)
    t[static_cast<unsigned char>(value_letters[i])] = static_cast<std::int8_t>(i);
  return t;
}();

int value_letter(char c) { return value_letter_table[static_cast<unsigned char>(c)]; }

constexpr std::uint16_t bit(char c) {
  return static_cast<std::uint16_t>(1u << value_letters.find(c));
}

constexpr std::uint16_t axis_bits = bit('X') | bit('Y') | bit('Z');

}  // namespace

std::optional<std::uint8_t> refusal(std::string_view code, std::span<const gcode::Word> words,
                                    const modes::Modes& before, double feed) {
  if (!plain_shape(code))
    if (const auto e = check_text(code)) return e;

  AxisCommand axis_command = AxisCommand::None;
  std::uint32_t g_groups = 0;
  std::uint32_t m_groups = 0;
  std::uint16_t letters = 0;
  bool g4 = false, g10 = false, g53 = false, g43_1 = false, g92 = false;
  double f = 0, l = 0, p = 0;
  // The modal state after the line, followed word by word: every G word is
  // met before the checks below, in line order, as Modes::apply takes them.
  modes::Modes after = before;

  for (const gcode::Word& w : words) {
    if (!w.value) return 2;
    const double value = *w.value;
    if (w.letter == 'G') {
      const std::int64_t c = gcode::code_of(value);
      const auto entry = g_entry(c);
      if (!entry) {
        const bool fraction = c % 10 != 0;
        return (fraction && g_entry(c - c % 10)) ? 23 : 20;
      }
      if (entry->axis != AxisCommand::None) {
        if (axis_command != AxisCommand::None) return 24;
        axis_command = entry->axis;
      }
      const std::uint32_t group = 1u << entry->group;
      if (g_groups & group) return 21;
      g_groups |= group;
      g4 = g4 || c == 40;
      g10 = g10 || c == 100;
      g53 = g53 || c == 530;
      g43_1 = g43_1 || c == 431;
      g92 = g92 || c == 920;
      after.apply(c);
    } else if (w.letter == 'M') {
      const std::int64_t c = gcode::code_of(value);
      const auto group = m_group(c);
      if (!group) return c % 10 != 0 ? 23 : 20;
      if (*group < 0) continue;
      if (m_groups & (1u << *group)) return 21;
      m_groups |= 1u << *group;
    } else {
      const int index = value_letter(w.letter);
      if (index < 0) return 20;
      const auto b = static_cast<std::uint16_t>(1u << index);
      if (letters & b) return 25;
      letters |= b;
      if (w.letter == 'F') f = value;
      if (w.letter == 'L') l = value;
      if (w.letter == 'P') p = value;
    }
  }

  const bool axis_words = (letters & axis_bits) != 0;
  if (axis_words && axis_command == AxisCommand::None) axis_command = AxisCommand::Motion;

  using Kind = modes::Motion::Kind;
  const Kind motion = after.motion.kind;

  if (axis_words && motion == Kind::Off) return 31;
  if (g53 && motion != Kind::Rapid && motion != Kind::Linear) return 30;
  if (g4 && !(letters & bit('P'))) return 28;

  const bool arc_motion =
      axis_command == AxisCommand::Motion && (motion == Kind::Clockwise || motion == Kind::CounterClockwise);
  switch (axis_command) {
    case AxisCommand::ToolLength:
      if (g43_1 && (letters & (bit('X') | bit('Y')))) return 37;
      break;
    case AxisCommand::NonModal:
      if (g10) {
        if (!(letters & bit('L')) || !(letters & bit('P'))) return 28;
        if (l != 2 && l != 20) return 20;
        if (!(p >= 0 && std::floor(p) == p)) return 29;
        if (p > 6) return 29;
        if (!axis_words) return 26;
      } else if (g92 && !axis_words) {
        return 26;
      }
      break;
    case AxisCommand::Motion:
      if (motion != Kind::Rapid) {
        const bool has_f = letters & bit('F');
        if (after.inverse_time) {
          if (!has_f || !(f > 0)) return 22;
        } else if (has_f) {
          if (!(f > 0)) return 22;
        } else if (!(feed > 0) || before.inverse_time) {
          return 22;
        }
        if (arc_motion && !axis_words) return 26;
      }
      break;
    case AxisCommand::None:
      break;
  }

  if (!arc_motion && (letters & (bit('I') | bit('J') | bit('K') | bit('R')))) return 36;
  if (!g4 && !g10 && (letters & bit('P'))) return 36;
  if (!g10 && (letters & bit('L'))) return 36;
  return std::nullopt;
}

}  // namespace cnc_gcode::grbl
