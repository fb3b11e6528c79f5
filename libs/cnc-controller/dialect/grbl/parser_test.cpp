/*
 * Checks parse_line through tables: each row pairs a received line with the kind, report or whole
 * reply it must give, and a loop compares them and names the line on failure. The first test looks
 * only at the kind, so the later ones pin down the payload for codes, status reports, bracketed
 * reports, settings and banners. Status rows pass through a helper that unwraps the report. The
 * last test uses malformed, very long and pseudo-random lines, where it checks properties of the
 * reply instead of exact values.
 */
#include "cnc-controller/dialect/grbl/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace cnc_controller::parser {
namespace {

using dialect::ParserState;
using dialect::Response;
using dialect::ResponseKind;
using dialect::StatusReport;
using namespace dialect::reply;
namespace parameter = dialect::parameter;
using Texts = std::vector<std::string>;

// Names the kind for failure messages, which shows which form the line was taken for.
std::string show(const Response& r) { return std::string(dialect::kind_name(r.kind())); }

// Only the kind is compared, so a wrong payload would pass this table; the payload tables below
// cover that.
struct KindCase {
  std::string line;
  ResponseKind kind;
};

// Prefixes are matched with exact case and need content after them: "error:   " holds only blanks
// and is Unrecognized. A bracketed line needs its closing bracket, and a setting needs a name
// before the equals sign but may have an empty value, so "$N0=" passes and "$=5" does not. A
// banner needs a blank and then a version with digits on both sides of a dot, which rules out
// "Grbl 1." and "Grbl .1".
TEST(ParseLine, ClassifiesEachLineByItsForm) {
  const std::vector<KindCase> cases = {
      {"ok", ResponseKind::Ok},
      {"OK", ResponseKind::Unrecognized},
      {" ok", ResponseKind::Unrecognized},
      {"ok ", ResponseKind::Unrecognized},
      {"", ResponseKind::Unrecognized},
      {"error:", ResponseKind::Unrecognized},
      {"ALARM:", ResponseKind::Unrecognized},
      {"error:   ", ResponseKind::Unrecognized},
      {"error:9", ResponseKind::Error},
      {"ALARM:1", ResponseKind::Alarm},
      {"alarm:1", ResponseKind::Unrecognized},
      {"<Idle>", ResponseKind::Status},
      {"<>", ResponseKind::Unrecognized},
      {"<", ResponseKind::Unrecognized},
      {"<Idle|MPos:0.000,0.000,0.000", ResponseKind::Unrecognized},
      {"[", ResponseKind::Unrecognized},
      {"[]", ResponseKind::Unrecognized},
      {"[MSG:Reset", ResponseKind::Unrecognized},
      {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]", ResponseKind::ParserState},
      {"[G54:0.000,0.000,0.000]", ResponseKind::Parameter},
      {"[MSG:Caution: Unlocked]", ResponseKind::Message},
      {"['$H'|'$X' to unlock]", ResponseKind::Message},
      {"[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]", ResponseKind::Help},
      {"[VER:1.1h.20190825:]", ResponseKind::Version},
      {"[OPT:V,15,128]", ResponseKind::Options},
      {"[echo:G1X10]", ResponseKind::Echo},
      {"$130=800.000", ResponseKind::Setting},
      {"$N0=", ResponseKind::Setting},
      {"$=5", ResponseKind::Unrecognized},
      {"$X", ResponseKind::Unrecognized},
      {"$", ResponseKind::Unrecognized},
      {"Grbl 1.1h ['$' for help]", ResponseKind::Banner},
      {"GrblHAL 1.1f ['$' or '$HELP' for help]", ResponseKind::Banner},
      {"Grbl", ResponseKind::Unrecognized},
      {"Grbl 1h", ResponseKind::Unrecognized},
      {"Grbl1.1h", ResponseKind::Unrecognized},
      {"Grbl .1", ResponseKind::Unrecognized},
      {"Grbl 1.", ResponseKind::Unrecognized},
      {"hello world", ResponseKind::Unrecognized},
  };
  // The streamed text, with its second parse, is evaluated only when the comparison fails.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line).kind(), c.kind) << "line: \"" << c.line << "\" gave "
                                                 << show(parse_line(c.line));
  }
}

// The expected value is written as a bare Error or Alarm and becomes a Response through that
// type's implicit constructor.
struct CodeCase {
  std::string line;
  Response expected;
};

// The text is kept even when no code can be read from it. A code must be whole and positive: "9.0"
// gives 9, while "9.5", "0", "-3" and the exponent form "1e3" give none. A value too large for 32
// bits is clamped, so 99999999999 becomes 4294967295. Blanks after the colon are dropped, as
// "error: 20" shows.
TEST(ParseLine, ErrorsAndAlarmsCarryTheirTextAndAWholePositiveCode) {
  const std::vector<CodeCase> cases = {
      {"error:9", Error{"9", 9}},
      {"error: 20", Error{"20", 20}},
      {"ALARM:1", Alarm{"1", 1}},
      {"error:0", Error{"0", std::nullopt}},
      {"error:9.5", Error{"9.5", std::nullopt}},
      {"error:-3", Error{"-3", std::nullopt}},
      {"error:Bad number format", Error{"Bad number format", std::nullopt}},
      {"ALARM:Hard limit", Alarm{"Hard limit", std::nullopt}},
      {"error:99999999999", Error{"99999999999", 4294967295u}},
      {"error:4294967295", Error{"4294967295", 4294967295u}},
      {"error:9.0", Error{"9.0", 9}},
      {"error:1e3", Error{"1e3", std::nullopt}},
  };
  // Equality covers the held type as well as its fields, so an Error never equals an Alarm with
  // the same text and code.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line), c.expected) << c.line;
  }
}

// A reply of another kind records a failure and yields a default report, so the caller goes on
// without dereferencing null. The report is returned by value because status() points into the
// local reply.
StatusReport report(const std::string& line) {
  Response r = parse_line(line);
  EXPECT_EQ(r.kind(), ResponseKind::Status) << line;
  return r.status() ? *r.status() : StatusReport{};
}

struct StatusCase {
  std::string line;
  StatusReport expected;
};

// Each expected report starts from defaults and sets only what the line carries. A field the
// parser fills without cause therefore fails the comparison just as a missing one does.
TEST(ParseLine, StatusReportsOfEachFirmwareForm) {
  std::vector<StatusCase> cases;
  {
    StatusReport e;
    e.state = "Hold";
    // Zero is also the default, so this row cannot tell ":0" from a state without a number.
    e.sub_state = 0;
    e.mpos = Texts{"1.000", "2.000", "3.000"};
    e.planner_blocks = 15;
    e.rx_bytes = 128;
    // A present zero differs from an absent field: "FS:0,0" must give two zeros, not two empty
    // optionals.
    e.feed = 0;
    e.speed = 0;
    e.pins = "XZ";
    e.wco = Texts{"0.000", "0.000", "0.000"};
    e.overrides = std::vector<double>{100, 100, 100};
    e.accessories = "SF";
    cases.push_back({"<Hold:0|MPos:1.000,2.000,3.000|Bf:15,128|FS:0,0|Pn:XZ|WCO:0.000,0.000,0.000|"
                     "Ov:100,100,100|A:SF>",
                     e});
  }
  {
    StatusReport e;
    e.state = "Idle";
    e.mpos = Texts{"0.000", "0.000", "0.000"};
    e.feed = 0;
    e.speed = 0;
    e.overrides = std::vector<double>{100, 100, 100};
    e.accessories = "";  // present because Ov is
    cases.push_back({"<Idle|MPos:0.000,0.000,0.000|FS:0,0|Ov:100,100,100>", e});
  }
  {  // the older comma form
    // Here commas separate both the fields and the coordinates, so a position list has to end
    // where the next named field begins. "Lim:000" sets no bit and leaves pins empty.
    StatusReport e;
    e.state = "Idle";
    e.mpos = Texts{"1.000", "2.000", "3.000"};
    e.wpos = Texts{"0.000", "0.000", "0.000"};
    e.planner_blocks = 0;
    e.rx_bytes = 0;
    cases.push_back({"<Idle,MPos:1.000,2.000,3.000,WPos:0.000,0.000,0.000,Buf:0,RX:0,Lim:000>", e});
  }
  {  // an older limit mask: bits 0 and 2 (X and Z), bit 4 has no letter
    // 21 is 16 + 4 + 1, which gives the three bits named above.
    StatusReport e;
    e.state = "Alarm";
    e.pins = "XZ";
    cases.push_back({"<Alarm,Lim:21>", e});
  }
  {  // Pn wins over Lim
    StatusReport e;
    e.state = "Idle";
    e.pins = "P";
    cases.push_back({"<Idle|Lim:7|Pn:P>", e});
  }
  {
    StatusReport e;
    e.state = "Door";
    e.sub_state = 1;
    e.wpos = Texts{"0.000", "0.000", "0.000"};
    cases.push_back({"<Door:1|WPos:0.000,0.000,0.000>", e});
  }
  {
    StatusReport e;
    e.state = "Idle";
    cases.push_back({"<Idle>", e});
  }
  {  // seven values: only six are kept
    StatusReport e;
    e.state = "Run";
    e.mpos = Texts{"1", "2", "3", "4", "5", "6"};
    e.feed = 500;
    cases.push_back({"<Run|MPos:1,2,3,4,5,6,7|F:500>", e});
  }
  {  // grblHAL and FluidNC additions; the last of a repeated field wins
    StatusReport e;
    e.state = "Run";
    e.mpos = Texts{"-1.500", "2.250", "0.000", "90.000"};
    e.line_number = 42;
    e.feed = 1200;
    e.speed = 18000;
    e.planner_blocks = 3;
    // "Bf:3" has one value, so only the planner count is set.
    e.rx_bytes = std::nullopt;
    // The comma inside SD does not split it, unlike the commas in a position.
    e.sd_text = "45.0,/sd/part.nc";
    e.tool_text = "3";
    // Only the leading 1 of "H:1,7" decides this; the 7 is not stored.
    e.homed = true;
    e.accessories = "SM";
    cases.push_back({"<Run|MPos:-1.500,2.250,0.000,90.000|Ln:42|FS:800,100|FS:1200,18000|Bf:3|"
                     "SD:45.0,/sd/part.nc|T:3|H:1,7|A:SM>",
                     e});
  }
  {
    StatusReport e;
    e.state = "Idle";
    // A readable 0 gives a present false, which is not the same as a report without H.
    e.homed = false;
    e.sub_state = 0;
    cases.push_back({"<Idle|H:0>", e});
  }
  {  // an unreadable homed value leaves it absent; an unreadable number leaves the field absent
    StatusReport e;
    e.state = "Idle";
    // Positions stay text, so "1-2" is kept as it came, while the same characters in F have to
    // become a number and cannot.
    e.mpos = Texts{"1-2", "3"};
    cases.push_back({"<Idle|MPos:1-2,3|F:1-2|H:x>", e});
  }
  {  // a sub-state is clamped, truncated, and 0 when it does not read
    StatusReport e;
    e.state = "Hold";
    e.sub_state = 4294967295u;
    cases.push_back({"<Hold:99999999999>", e});
    StatusReport f;
    f.state = "Hold";
    // A negative number gives 0 instead of wrapping round to a huge unsigned value.
    f.sub_state = 0;
    cases.push_back({"<Hold:-2>", f});
    StatusReport g;
    g.state = "Hold";
    g.sub_state = 1;
    cases.push_back({"<Hold:1.9>", g});
  }
  {  // no tokens at all
    // The line still counts as a status report, with an empty state and every field at its
    // default, whereas "<>" is Unrecognized.
    cases.push_back({"<123|,,>", StatusReport{}});
  }
  {  // stray text between fields is skipped
    // The nameless "99" must not stop the scan: WPos and Ov after it are still read. Accessories
    // are present but empty because Ov is there without A.
    StatusReport e;
    e.state = "Jog";
    e.wpos = Texts{"5.000", "0.000", "0.000"};
    e.accessories = "";
    e.overrides = std::vector<double>{110, 100, 90};
    cases.push_back({"<Jog|99|WPos:5.000,0.000,0.000|Ov:110,100,90>", e});
  }
  // The reports are compared directly, as report() has already checked the kind.
  for (const auto& c : cases) {
    StatusReport got = report(c.line);
    EXPECT_EQ(got, c.expected) << c.line;
  }
}

// NaN is not equal to itself, so a table row compared with == could never match; the values are
// checked one by one instead. The bad middle value must hold its slot, or 50 would move from the
// third place to the second.
TEST(ParseLine, UnreadableOverrideBecomesNaNAndKeepsItsPlace) {
  StatusReport r = report("<Idle|Ov:100,1.2.3,50>");
  // The two ASSERT checks end the test before an empty optional is dereferenced or a short list is
  // indexed.
  ASSERT_TRUE(r.overrides);
  ASSERT_EQ(r.overrides->size(), 3u);
  EXPECT_EQ((*r.overrides)[0], 100);
  EXPECT_TRUE(std::isnan((*r.overrides)[1]));
  EXPECT_EQ((*r.overrides)[2], 50);
  // An empty optional is not equal to "", so this also proves that the field is present.
  EXPECT_EQ(r.accessories, "");
}

// Shared by the tables for bracketed reports, settings and banners.
struct ReplyCase {
  std::string line;
  Response expected;
};

// Unqualified ParserState is the plain struct here, since the using-declaration hides the payload
// type of the same name; the rows wrap the result in dialect::reply::ParserState.
ParserState groups(std::vector<dialect::ModalGroup> modal, std::optional<std::string> tool,
                   std::optional<std::string> feed, std::optional<std::string> speed) {
  return ParserState{std::move(modal), std::move(tool), std::move(feed), std::move(speed)};
}

// A bracketed line that fits no known form falls back to a Message holding everything between the
// brackets, prefix included: "[VER:]" gives "VER:" and "[G53:1,2,3]" keeps its name. A MSG prefix
// is removed only when text follows it.
TEST(ParseLine, BracketedReports) {
  // Words outside the modal groups, such as G43.1, are dropped without spoiling the report, and
  // the last of repeated T words wins, so "T2 T5" gives "5". A probe succeeds on "1" or "1.0" and
  // fails on "0" or a missing flag. An empty coordinate keeps its place, as in "1,,3".
  const std::vector<ReplyCase> cases = {
      {"[GC:G0 G54 G17 G21 G90 G94 M5 M9 T0 F0 S0]",
       dialect::reply::ParserState{groups({{"motion", {"G0"}},
                                           {"wcs", {"G54"}},
                                           {"plane", {"G17"}},
                                           {"units", {"G21"}},
                                           {"distance", {"G90"}},
                                           {"feedrate", {"G94"}},
                                           {"spindle", {"M5"}},
                                           {"coolant", {"M9"}}},
                                          "0", "0", "0")}},
      {"[G0 G54 G17 G21 G90 G94 M0 M5 M9 T0 F0. S0.]",
       dialect::reply::ParserState{groups({{"motion", {"G0"}},
                                           {"wcs", {"G54"}},
                                           {"plane", {"G17"}},
                                           {"units", {"G21"}},
                                           {"distance", {"G90"}},
                                           {"feedrate", {"G94"}},
                                           {"program", {"M0"}},
                                           {"spindle", {"M5"}},
                                           {"coolant", {"M9"}}},
                                          "0", "0.", "0.")}},
      // groups in the order of their first word; several words in one group
      {"[GC:M8 G1 G43.1 M7 G38.2 T2 T5]",
       dialect::reply::ParserState{
           groups({{"coolant", {"M8", "M7"}}, {"motion", {"G1", "G38.2"}}}, "5", std::nullopt,
                  std::nullopt)}},
      {"[GC:G0 G43.1 M7 M8]",
       dialect::reply::ParserState{
           groups({{"motion", {"G0"}}, {"coolant", {"M7", "M8"}}}, std::nullopt, std::nullopt,
                  std::nullopt)}},
      // a bare M passes only in lenient mode and is skipped
      {"[GC:M G0]", dialect::reply::ParserState{groups({{"motion", {"G0"}}}, std::nullopt,
                                                       std::nullopt, std::nullopt)}},
      {"[M G0]", Message{"M G0"}},
      {"[GC:G0 M]", Message{"GC:G0 M"}},
      {"[GC: G0]", Message{"GC: G0"}},
      {"[GC:G0  G54]", dialect::reply::ParserState{groups({{"motion", {"G0"}}, {"wcs", {"G54"}}},
                                                          std::nullopt, std::nullopt, std::nullopt)}},
      {"[GC:]", Message{"GC:"}},
      // Feed and speed words come as plain decimals, however small or large;
      // an exponent fails the word test and makes the report a message.
      {"[GC:G1 G21 F0.000025399999999999997 S100000000000000000]",
       dialect::reply::ParserState{groups({{"motion", {"G1"}}, {"units", {"G21"}}}, std::nullopt,
                                          "0.000025399999999999997", "100000000000000000")}},
      {"[GC:G1 G21 F1e-05 S0]", Message{"GC:G1 G21 F1e-05 S0"}},
      {"[GC:G1 G21 F0 S1e+17]", Message{"GC:G1 G21 F0 S1e+17"}},
      {"[PRB:1.000,2.000,-3.000:1]",
       Parameter{"PRB", parameter::Probe{{"1.000", "2.000", "-3.000"}, true}}},
      {"[PRB:1,2,3:0]", Parameter{"PRB", parameter::Probe{{"1", "2", "3"}, false}}},
      {"[PRB:1,2,3]", Parameter{"PRB", parameter::Probe{{"1", "2", "3"}, false}}},
      {"[PRB:1,2,3:1.0:x]", Parameter{"PRB", parameter::Probe{{"1", "2", "3"}, true}}},
      {"[TLO:0.000]", Parameter{"TLO", parameter::Text{"0.000"}}},
      {"[G54:4.000,0.000,-1.500]", Parameter{"G54", parameter::Coordinates{{"4.000", "0.000", "-1.500"}}}},
      {"[G92:0.000,0.000,0.000,0.000]",
       Parameter{"G92", parameter::Coordinates{{"0.000", "0.000", "0.000", "0.000"}}}},
      {"[G28:1,,3]", Parameter{"G28", parameter::Coordinates{{"1", "", "3"}}}},
      {"[G54:]", Message{"G54:"}},
      {"[G53:1,2,3]", Message{"G53:1,2,3"}},
      {"[MSG:Reset to continue]", Message{"Reset to continue"}},
      {"[MSG:]", Message{"MSG:"}},
      {"[VER:1.1h.20190825:]", Response::version("1.1h.20190825:")},
      {"[VER:]", Message{"VER:"}},
      {"[VER:3.7.8 FluidNC v3.7.8:]", Response::version("3.7.8 FluidNC v3.7.8:")},
      {"[OPT:V,15,128]", Response::options("V,15,128")},
      {"[HLP:$$ $#]", Response::help("$$ $#")},
      {"[echo:G1X10]", Response::echo("G1X10")},
      {"[echo:]", Message{"echo:"}},
      {"['$H'|'$X' to unlock]", Message{"'$H'|'$X' to unlock"}},
      {"[MSG:FIRMWARE:grblHAL]", Message{"FIRMWARE:grblHAL"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line), c.expected) << c.line << " gave " << show(parse_line(c.line));
  }
}

// The key ends at the first equals sign and the value at the first blank, so "$I=a=b c" splits
// into "$I", "a=b" and "c". Parentheses are stripped only from the two ends of the description,
// however many there are: "((x))" becomes "x", but "(x) (y)" becomes "x) (y".
TEST(ParseLine, SettingLines) {
  const std::vector<ReplyCase> cases = {
      {"$130=800.000", Setting{"$130", "800.000", ""}},
      {"$0=10 (step pulse, usec)", Setting{"$0", "10", "step pulse, usec"}},
      {"$N0=G54", Setting{"$N0", "G54", ""}},
      {"$N0=", Setting{"$N0", "", ""}},
      {"$32= (laser)", Setting{"$32", "", "laser"}},
      {"$1=25 ((x))", Setting{"$1", "25", "x"}},
      {"$2=1 (x) (y)", Setting{"$2", "1", "x) (y"}},
      {"$I=a=b c", Setting{"$I", "a=b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line), c.expected) << c.line;
  }
}

// The version runs to the next blank, suffix included, and a tab may stand before it. The rest is
// kept as info only when its brackets hold something, so both "[]" and plain text leave info
// empty.
TEST(ParseLine, Banners) {
  const std::vector<ReplyCase> cases = {
      {"Grbl 1.1h ['$' for help]", Banner{"Grbl", "1.1h", "['$' for help]"}},
      {"Grbl 1.1h text without brackets", Banner{"Grbl", "1.1h", ""}},
      {"Grbl 1.1h []", Banner{"Grbl", "1.1h", ""}},
      {"Grbl 1.1f.20170801 ['$' for help]", Banner{"Grbl", "1.1f.20170801", "['$' for help]"}},
      {"GrblHAL 1.1f ['$' or '$HELP' for help]", Banner{"GrblHAL", "1.1f", "['$' or '$HELP' for help]"}},
      {"Grbl 3.7.8 [FluidNC v3.7.8 (wifi) '$' for help]",
       Banner{"Grbl", "3.7.8", "[FluidNC v3.7.8 (wifi) '$' for help]"}},
      {"Grbl\t0.9j-x", Banner{"Grbl", "0.9j-x", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line), c.expected) << c.line;
  }
}

// Whatever the bytes, the parser answers with one response and never
// crashes; text kinds carry only bytes of the line.
TEST(ParseLine, SurvivesArbitraryInput) {
  // A fixed seed gives the same lines on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // Mostly delimiters, digits and letters of field names, so that random lines get past the first
  // checks; the last three bytes are not valid UTF-8.
  const std::string alphabet = "<>[]|:,.-$=0123456789 MPosWCOBfFSPnAvHTDGokerrorALRM\xff\xc3\x28";
  // The explicit length 14 keeps the bytes after the embedded NUL; without it the string would end
  // at "<Idle".
  std::vector<std::string> lines = {
      "<", "[", "<<>>", "[[]]", "<|>", "<||||>", "<:>", "<Idle|Pn:>", "<Idle|A:>", "<Idle|:1>",
      "<Idle|MPos:>", "<Idle|MPos:,>", "<Idle|MPos:-,.>", "<:1|MPos:1>", "[PRB:]", "[PRB::]",
      "[GC:G]", "[GC:G ]", "$=", "$==", "\xc3\x28", "\xff\xfe\xfd", "error:\xff", "[MSG:\xe2\x82]",
      std::string(1, '\0'), std::string("<Idle\0|MPos:1>", 14)};
  // The long lines would expose recursion whose depth grows with the input.
  lines.push_back("<Idle|MPos:" + std::string(200000, '1') + ">");
  lines.push_back("[" + std::string(100000, 'G') + "]");
  lines.push_back("<" + std::string(100000, '|') + ">");
  lines.push_back("Grbl " + std::string(100000, '9') + "." + std::string(10, '9'));
  // About 90,000 characters (5000 times 18) of repeated fields, each replacing the one before.
  std::string long_status = "<Idle";
  for (int i = 0; i < 5000; ++i) long_status += "|MPos:1,2,3|Ov:1,2";
  lines.push_back(long_status + ">");
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Lengths run from 0 to 63, so empty lines occur too.
    std::size_t n = rng() % 64;
    // Chosen once per line: about a quarter of the lines are made of arbitrary bytes, the others
    // of the alphabet.
    bool raw = rng() % 4 == 0;
    for (std::size_t k = 0; k < n; ++k) {
      line.push_back(raw ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()]);
    }
    // About a third of the lines get angle brackets and a third of the remainder, two ninths in
    // all, get square ones; the others stay as they are.
    if (rng() % 3 == 0) line = "<" + line + ">";
    else if (rng() % 3 == 0) line = "[" + line + "]";
    lines.push_back(std::move(line));
  }
  for (const auto& line : lines) {
    Response r = parse_line(line);
    // These forms have no content, so their kind is fixed even here.
    if (line.empty() || line == "<" || line == "[" || line == "[]" || line == "<>") {
      EXPECT_EQ(r.kind(), ResponseKind::Unrecognized);
    }
    // The text must be one unbroken piece of the line, so the parser may cut but not rewrite or
    // join.
    if (auto* m = r.get_if<Message>()) {
      EXPECT_NE(line.find(m->text), std::string::npos);
    }
    // An empty state is found at position 0, so a report without a state word passes.
    if (auto* s = r.status()) {
      EXPECT_NE(line.find(s->state), std::string::npos);
    }
  }
  // Without a comma the 200,000 digits are a single coordinate, kept as text whatever its length.
  EXPECT_EQ(parse_line("<Idle|MPos:" + std::string(200000, '1') + ">").status()->mpos->size(), 1u);
}

}  // namespace
}  // namespace cnc_controller::parser
