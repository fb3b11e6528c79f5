// The refusal check reads the text and the words in tight loops and follows
// the modes word by word. These tests hold it to the plain way of doing the
// same (kept below as it was written first) over random lines: words that
// the controller takes and refuses, stray characters, signs, points, slashes
// and white space of every width, under several modal states and feeds.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "cnc-gcode/grbl_refusal.hpp"
#include "cnc-gcode/white_space.hpp"

namespace plain_refusal_check {

using namespace cnc_gcode;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Step over white space and block-delete slashes, which the controller ignores
// wherever they stand.
std::size_t skip(std::string_view s, std::size_t i) {
  // White space and slashes may alternate, so both are tried again after each step. white_space_at
  // gives a width in bytes, 0 for none, so a wide character is passed whole. At the end of the
  // text the result is s.size(), which check_text tests before reading s[i].
  while (i < s.size()) {
    if (s[i] == '/') {
      ++i;
    } else if (std::size_t n = cnc_gcode::text::white_space_at(s, i)) {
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
    // Whatever ended the previous number lands here: in "X1-2" the minus stops the digits and then
    // gives 1, as does the second point in "x1.2.3".
    if (!is_letter(s[i])) return 1;
    i = skip(s, i + 1);
    // One sign at most. In "X+-1" the minus is left for the digit loop, which stops at once, so
    // the answer is 2 and not 1.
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
    // A point alone is no number: "X." and "X-." give 2, while "X.5" and "X1." pass.
    if (digits == 0) return 2;
  }
  return std::nullopt;
}

// What the axis words of a line belong to. A second claim on one line gives 24, and the switch
// near the end of plain_refusal picks its checks by the claim.
enum class AxisCommand : std::uint8_t { None, Motion, NonModal, ToolLength };

// The values are bit positions in g_groups, so they must stay distinct and below 32.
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

// Codes are in tenths: G1 is 10, G38.2 is 382. G80 shares the motion group but claims no axis
// words, which makes "G80 G0" a group clash (21) while "G0 G1" is an axis clash (24).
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
  // Tenths here as well, so 30 is M3 and 300 is M30.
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

// Position of a value letter in value_letters, or -1.
int value_letter(char c) {
  const std::size_t at = value_letters.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// F is bit 0 and Z is bit 12, so the letters fit in 16 bits. The letter must be in value_letters:
// for another one, find gives npos and the shift is out of range.
constexpr std::uint16_t bit(char c) {
  return static_cast<std::uint16_t>(1u << value_letters.find(c));
}

constexpr std::uint16_t axis_bits = bit('X') | bit('Y') | bit('Z');

}  // namespace

std::optional<std::uint8_t> plain_refusal(std::string_view code, std::span<const gcode::Word> words,
                                    const modes::Modes& before, double feed) {
  // The text goes first, so a malformed line gives 1 or 2 whatever its words would have given.
  if (const auto e = check_text(code)) return e;

  AxisCommand axis_command = AxisCommand::None;
  std::uint32_t g_groups = 0;
  std::uint32_t m_groups = 0;
  std::uint16_t letters = 0;
  // G4, G10, G53 and G92 share one group bit, so flags remember which of them the line had.
  bool g4 = false, g10 = false, g53 = false, g43_1 = false, g92 = false;
  double f = 0, l = 0, p = 0;

  for (const gcode::Word& w : words) {
    if (!w.value) return 2;
    const double value = *w.value;
    if (w.letter == 'G') {
      const std::int64_t c = gcode::code_of(value);
      const auto entry = g_entry(c);
      if (!entry) {
        const bool fraction = c % 10 != 0;
        // G59.1 is 591 and its whole part 590 is known, hence 23. G38.1 is 381 and 380 is unknown,
        // hence 20.
        return (fraction && g_entry(c - c % 10)) ? 23 : 20;
      }
      if (entry->axis != AxisCommand::None) {
        // Tested before the group, so "G0 G1", which breaks both rules, gives 24.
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
    } else if (w.letter == 'M') {
      const std::int64_t c = gcode::code_of(value);
      const auto group = m_group(c);
      // Unlike for G, the whole part is not looked up: a fraction is enough for 23.
      if (!group) return c % 10 != 0 ? 23 : 20;
      // M6 sets no group bit, so it may repeat and stand beside any other M code.
      if (*group < 0) continue;
      if (m_groups & (1u << *group)) return 21;
      m_groups |= 1u << *group;
    } else {
      const int index = value_letter(w.letter);
      if (index < 0) return 20;
      const auto b = static_cast<std::uint16_t>(1u << index);
      if (letters & b) return 25;
      letters |= b;
      // F, L and P are the words whose values are checked below; for the rest, being present is
      // enough.
      if (w.letter == 'F') f = value;
      if (w.letter == 'L') l = value;
      if (w.letter == 'P') p = value;
    }
  }

  const bool axis_words = (letters & axis_bits) != 0;
  // Bare axis words continue the motion mode in force, so "X10" after G1 gets the same feed check
  // as "G1 X10".
  if (axis_words && axis_command == AxisCommand::None) axis_command = AxisCommand::Motion;

  // The words are applied to a copy: the checks need the motion mode as the line leaves it, and
  // the feed check also needs the old feed mode from `before`.
  modes::Modes after = before;
  after.apply(words);
  using Kind = modes::Motion::Kind;
  const Kind motion = after.motion.kind;

  // This holds whatever command claimed the axis words, so "G92 X0" while motion is off gives 31
  // too.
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
        // The order decides the number: "G10 L3 P7 X0" gives 20 for its L before P is looked at.
        if (!(letters & bit('L')) || !(letters & bit('P'))) return 28;
        if (l != 2 && l != 20) return 20;
        // Written as a negation so that a P that is not a number is refused as well.
        if (!(p >= 0 && std::floor(p) == p)) return 29;
        if (p > 6) return 29;
        if (!axis_words) return 26;
      } else if (g92 && !axis_words) {
        // G28 and G30 also claim axis words but may stand without them.
        return 26;
      }
      break;
    case AxisCommand::Motion:
      // A bare "G1" claims motion too, so without a feed it gives 22 even though nothing moves.
      if (motion != Kind::Rapid) {
        const bool has_f = letters & bit('F');
        // Under inverse time a feed is never carried over: the line needs its own F above zero.
        if (after.inverse_time) {
          if (!has_f || !(f > 0)) return 22;
        } else if (has_f) {
          if (!(f > 0)) return 22;
        } else if (!(feed > 0) || before.inverse_time) {
          // A feed set under inverse time does not count once G94 returns, so the mode before the
          // line is asked here, not the one after it.
          return 22;
        }
        // Comes after the feed, so "G3 R5" gives 26 with a feed in force and 22 without one.
        if (arc_motion && !axis_words) return 26;
      }
      break;
    case AxisCommand::None:
      break;
  }

  // Words left over once the checks above have passed. F, S, T and N are not tested, so they may
  // stand on any line.
  if (!arc_motion && (letters & (bit('I') | bit('J') | bit('K') | bit('R')))) return 36;
  if (!g4 && !g10 && (letters & bit('P'))) return 36;
  if (!g10 && (letters & bit('L'))) return 36;
  return std::nullopt;
}


}  // namespace plain_refusal_check

namespace {

namespace gcode = cnc_gcode::gcode;
using cnc_gcode::modes::Modes;
using cnc_gcode::modes::Motion;
using cnc_gcode::modes::Plane;

// Lines made of words the controller knows, now and then broken.
std::string refusal_test_line(std::mt19937_64& rng) {
  // Besides codes that g_entry knows there are unknown ones for 20 (41, 43, 38.1), fractions for
  // 23 (1.5, 59.1, 92.2) and other spellings of known codes (00, 2.0).
  static const char* g[] = {"0",  "1",  "2",    "3",    "4",  "10", "17",   "18",   "19",   "20", "21",
                            "28", "28.1", "30", "30.1", "38.2", "38.5", "38.1", "40", "41", "43", "43.1", "49",
                            "53", "54", "59", "59.1", "61", "80", "90", "91", "91.1", "92", "92.1", "92.2",
                            "93", "94", "1.5", "00", "2.0"};
  static const char* m[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "30", "62", "3.5", "06"};
  static const char* pieces[] = {" ", "  ", "\t", "/", "+", "-", ".", "1", "A", "#", "%", "\xC2\xA0",
                                 "\xE3\x80\x80", "\xE2\x80\x8A", "\xC2", "\xE2\x80", "\xC3\xA9", "\x0B"};
  std::string out;
  if (rng() % 20 == 0) {
    // Work offsets set by G10, whose L and P values are checked.
    static const char* l[] = {"2", "20", "3", "2.0"};
    // Values on both sides of the limits: 0 and 6 pass, while 7, 1.5 and -1 give 29.
    static const char* p[] = {"0", "1", "6", "7", "1.5", "-1", ""};
    out = std::string("G10 L") + l[rng() % std::size(l)] + " P" + p[rng() % std::size(p)];
    if (rng() % 4 != 0) out += " X0";
  }
  const int words = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < words; ++i) {
    if (!out.empty()) out += rng() % 6 == 0 ? pieces[rng() % std::size(pieces)] : " ";
    const auto pick = rng() % 100;
    if (pick < 30) {
      out += "G";
      out += g[rng() % std::size(g)];
    } else if (pick < 40) {
      out += "M";
      out += m[rng() % std::size(m)];
    } else if (pick < 46) {
      out += pieces[rng() % std::size(pieces)];
    } else {
      // Repeated letters are drawn more often: X has 3 chances in 25. The size less one leaves out
      // the closing null.
      static const char letters[] = "XXXYYYZZIJKRFFFPPLLSTNABx";
      out += letters[rng() % (sizeof letters - 1)];
      switch (rng() % 8) {
        case 0: out += "-"; break;
        case 1: out += "+"; break;
        default: break;
      }
      switch (rng() % 9) {
        case 0: break;  // no digits
        case 1: out += "."; break;
        case 2: out += ".5"; break;
        case 3: out += "0"; break;
        case 4: out += "2"; break;
        case 5: out += "20"; break;
        case 6: out += "7"; break;
        case 7: out += "1 2.5"; break;  // spaces inside a number
        default: out += std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000); break;
      }
    }
  }
  if (rng() % 10 == 0) out += " (comment)";
  if (rng() % 20 == 0) out = "/" + out;
  return out;
}

// The number beside each motion kind is its G code in tenths. Other values of `which`, such as 0,
// leave the default state.
Modes modes_of(int which) {
  Modes m;
  switch (which) {
    case 1: m.motion = {Motion::Kind::Linear, 10}; break;
    case 2: m.motion = {Motion::Kind::Off, 800}; break;
    case 3: m.inverse_time = true; m.motion = {Motion::Kind::Clockwise, 20}; break;
    case 4: m.motion = {Motion::Kind::Probe, 382}; m.plane = Plane::ZX; break;
    case 5: m.inches = true; m.relative = true; m.motion = {Motion::Kind::CounterClockwise, 30}; break;
    default: break;
  }
  return m;
}

// The fixed seed gives the same draws on each run, and the first disagreement stops the test and
// prints its line.
TEST(RefusalAgreement, RandomLinesGiveThePlainWaysNumbers) {
  std::mt19937_64 rng(2026);
  std::vector<gcode::Token> tokens;
  std::vector<gcode::Word> words;
  std::array<int, 40> seen{};
  int accepted = 0;
  for (int n = 0; n < 60'000; ++n) {
    const std::string line = refusal_test_line(rng);
    const std::string code = gcode::strip_comments(line);
    gcode::tokens(code, tokens);
    gcode::words_of(tokens, words);
    const Modes before = modes_of(static_cast<int>(rng() % 6));
    const double feed = rng() % 3 == 0 ? 0.0 : 250.0;
    const auto got = cnc_gcode::grbl::refusal(code, words, before, feed);
    const auto want = plain_refusal_check::plain_refusal(code, words, before, feed);
    ASSERT_EQ(got, want) << line;
    if (want) ++seen[*want % seen.size()];
    else ++accepted;
  }
  // The lines reach every check, and many pass them all.
  EXPECT_GT(accepted, 1000);
  // Agreement alone would prove little if the lines missed a check, so each of these errors must
  // have turned up at least once.
  for (int e : {1, 2, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 31, 36, 37}) EXPECT_GT(seen[e], 0) << e;
}

// The text check alone, on lines whose words are fine: white space of every
// width, slashes, signs and points wherever they stand.
TEST(RefusalAgreement, TextShapesAsThePlainWay) {
  // The words stay fixed and acceptable, a rapid move that needs no feed, so a refusal can come
  // from the text alone.
  const std::vector<gcode::Word> words = {{'G', 0.0}, {'X', 1.0}};
  const std::vector<std::string> lines = {
      "G0 X1", "G0\tX1", "G0\xC2\xA0X1", "G0\xE3\x80\x80X1", "G0\xC2X1", "G0 X1\xC2", "G0 X1\xE2\x80",
      "\xE2\x80\xA8G0 X1", "G0 X1\xC2\x85", "G0/X1", "G0 X+/1", "G0 X-.", "G0 X1.2.", "G0 X1..", "G0 X.1.",
      "G0 X1 ", "  G0 X1", "G0 X1 \xC3\xA9", "G0 X1\x0C", "G0 X1\x0E", "G0 X+-1", "G0 X - 1", "G0 X 1 . 5",
      "g0 x1", "G0 X\xC2\xA0" "1", "G0 X1\xE1\x9A\x80", "G0 X1\xE2\x81\x9F", "G0 X1\xE2\x81\x9E"};
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    EXPECT_EQ(cnc_gcode::grbl::refusal(l, words, {}, 100), plain_refusal_check::plain_refusal(l, words, {}, 100));
  }
  // Fixed answers as well, since two checks that share a mistake would still agree. A white space
  // sequence that is cut short counts as a stray character and gives 1.
  EXPECT_EQ(cnc_gcode::grbl::refusal("G0\xC2\xA0X1", words, {}, 100), std::nullopt);
  EXPECT_EQ(cnc_gcode::grbl::refusal("G0\xC2X1", words, {}, 100), 1);
  EXPECT_EQ(cnc_gcode::grbl::refusal("G0 X1\xE2\x80", words, {}, 100), 1);
}

}  // namespace
