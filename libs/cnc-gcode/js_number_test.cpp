/*
 * Checks the number reader and printers against fixed tables and against node. The tables pin
 * single rules such as ties, the sign of zero and the switch to exponent form. The two node tests
 * generate inputs, write them to a temporary directory, run a script over that file and compare
 * its output with the library's line by line. The pairing rests on order alone: line n of the
 * output answers input n, so a script must print exactly one line per input. Both tests are
 * skipped when node cannot be run.
 */
#include "cnc-gcode/js_number.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace js = cnc_gcode::js;
namespace number = cnc_gcode::number;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
// Checked only through its printed text, because NaN compares unequal even to itself.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(ParseNumber, ReadsPlainDecimalsOnly) {
  struct Case {
    std::string text;
    // Absent means the text must be refused, which differs from 0.0, the value of an empty or
    // blank text.
    std::optional<double> want;
  };
  // Some literals are split in two because a hex escape takes in the hex digits after it: "\x80"
  // joined to "7" would be read as one escape.
  const std::vector<Case> cases = {
      {"  12.5 ", 12.5},
      {"", 0.0},
      {"   ", 0.0},
      {"\t\r\n", 0.0},
      {"\xE3\x80\x80" "7\xC2\xA0", 7.0},  // ideographic and no-break spaces
      {"-.5", -0.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"+5", 5.0},
      {"007", 7.0},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"0x10", std::nullopt},
      {"Infinity", std::nullopt},
      {"-Infinity", std::nullopt},
      {"NaN", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"1,5", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"-.", std::nullopt},
      {"1-", std::nullopt},
      {"\xFF" "1", std::nullopt},
      {"\xEF\xBB\xBF" "1", std::nullopt},  // U+FEFF is not White_Space
  };
  for (const auto& c : cases) {
    const auto got = js::parse_number(c.text);
    // Has to be an ASSERT: it leaves the test on a mismatch, so the dereference below cannot reach
    // an absent value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << '"' << c.text << '"';
    }
  }
}

// Zeros of either sign compare equal, so the sign needs signbit besides the comparison.
TEST(ParseNumber, KeepsTheSignOfZeroAndSaturatesOutOfRange) {
  const auto minus_zero = js::parse_number("-0");
  ASSERT_TRUE(minus_zero);
  EXPECT_EQ(*minus_zero, 0.0);
  EXPECT_TRUE(std::signbit(*minus_zero));

  // A 1 with 400 zeros is 1e400, beyond the largest double of about 1.8e308. Overflow gives an
  // infinity, although the word "Infinity" is refused as text.
  const std::string huge = "1" + std::string(400, '0');
  EXPECT_EQ(js::parse_number(huge), inf);
  EXPECT_EQ(js::parse_number("-" + huge + ".5"), -inf);

  // This is -1e-401, far below half the smallest subnormal (about 4.9e-324), so it rounds to zero
  // and only the sign is left.
  const auto tiny = js::parse_number("-0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0.0);
  EXPECT_TRUE(std::signbit(*tiny));

  // A long text is still read correctly rounded.
  EXPECT_EQ(js::parse_number("0." + std::string(300, '0') + "4940656458412465441765687928682213723651"),
            4.940656458412465441765687928682213723651e-301);
}

TEST(NumberToString, PrintsLikeJavaScript) {
  struct Case {
    double x;
    const char* want;
  };
  // The first two rows sit on either side of the upper switch. Doubles near 1e21 are 131072 apart,
  // so 999999999999999868928 is the last one printed plain: its shortest digits are sixteen nines,
  // filled up with five zeros.
  const std::vector<Case> cases = {
      {1e21, "1e+21"},
      {999999999999999868928.0, "999999999999999900000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.0, "0"},
      {0.0, "0"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-5, "-5"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "1.5e-7"},
      {-2.5e30, "-2.5e+30"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {nan, "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {12.5, "12.5"},
      {-0.25, "-0.25"},
      {10.0, "10"},
      {123e-20, "1.23e-18"},
      {0.0000123, "0.0000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(js::number_to_string(c.x), c.want) << c.want;
}

TEST(ToFixed, RoundsTheExactBinaryValueWithTiesAwayFromZero) {
  struct Case {
    double x;
    unsigned decimals;
    const char* want;
  };
  // 1.45 and 1.005 are stored slightly below their decimal text and round down, while 0.125 and
  // 2.5 are exact and show the tie rule. -0.001 keeps its minus sign although its digits round to
  // zero; -0.0 prints none.
  const std::vector<Case> cases = {
      {1.45, 1, "1.4"},
      {99.95, 1, "100.0"},
      {0.5, 0, "1"},
      {1.5, 0, "2"},
      {2.5, 0, "3"},
      {-1.5, 0, "-2"},
      {9.5, 0, "10"},
      {0.125, 2, "0.13"},
      {-0.125, 2, "-0.13"},
      {1.005, 2, "1.00"},
      {1e21, 2, "1e+21"},
      {nan, 2, "NaN"},
      {-inf, 0, "-Infinity"},
      {-0.001, 2, "-0.00"},
      {-0.0, 2, "0.00"},
      {0.0, 0, "0"},
      {999.5, 0, "1000"},
      {99.5, 0, "100"},
      {0.000001, 7, "0.0000010"},
      {123.456, 0, "123"},
      {5e-324, 3, "0.000"},
      {1.0, 20, "1.00000000000000000000"},
      {0.1, 20, "0.10000000000000000555"},
      {999999999999999868928.0, 1, "999999999999999868928.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js::to_fixed(c.x, c.decimals), c.want) << c.x << " " << c.decimals;
  }
}

TEST(ToFixed, LongCountsPrintEveryDigit) {
  const std::string s = js::to_fixed(1.0 / 3.0, 100);
  ASSERT_EQ(s.size(), 102u);
  // The double nearest to one third departs from it after sixteen threes, so the "14" shows that
  // digits come from the stored value and are not padded.
  EXPECT_EQ(s.substr(0, 20), "0.333333333333333314");
  // 2^-1074 has 1074 decimals, exact; a count beyond that only pads zeros.
  const std::string sub = js::to_fixed(5e-324, 1100);
  // "0." and 1100 digits make 1102 characters. The value is about 4.94e-324, so 323 zeros follow
  // the point, the first digit stands at index 2 + 323 = 325, and the padding begins at 2 + 1074 =
  // 1076.
  EXPECT_EQ(sub.size(), 1102u);
  EXPECT_EQ(sub.substr(2, 323), std::string(323, '0'));
  EXPECT_EQ(sub.substr(325, 5), "49406");
  EXPECT_EQ(sub.substr(1076), std::string(26, '0'));
}

TEST(NumberFormat, DropsTrailingZerosAndNegativeZero) {
  struct Case {
    double x;
    unsigned decimals;
    const char* want;
  };
  // -0.0004 with 3 decimals passes through "-0.000" and "-0" before it becomes "0". 100 with 2
  // decimals starts as "100.00" and must keep the zeros before the point.
  const std::vector<Case> cases = {
      {0.1 + 0.2, 3, "0.3"},
      {-0.0004, 3, "0"},
      {100, 2, "100"},
      {2.50, 1, "2.5"},
      {1.5, 3, "1.5"},
      {2, 3, "2"},
      {-0.0001, 3, "0"},
      {1e21, 3, "1e+21"},
      {-5, 4, "-5"},
      {12000, 4, "12000"},
      {1.96850394, 4, "1.9685"},
      {-0.00001, 4, "0"},
      {-2.5, 0, "-3"},
      // Exponent forms keep the zeros of their exponent.
      {1.2e30, 3, "1.2e+30"},
      {-1e40, 2, "-1e+40"},
  };
  for (const auto& c : cases) EXPECT_EQ(number::format(c.x, c.decimals), c.want) << c.want;
}

// --- Differential comparison with node -------------------------------------

bool have_node() { return std::system("node --version > /dev/null 2>&1") == 0; }

// One input for both sides: `x` goes to both printers, `decimals` only to toFixed.
struct Probe {
  double x;
  unsigned decimals;
};

// The numbers compared with node: a million pseudo-random doubles of several
// kinds, the boundaries of the printing forms and the exact ties of toFixed.
std::vector<Probe> probes() {
  std::vector<Probe> out;
  // The fixed seed makes the engine repeat its bits on each run. The distributions below are
  // defined by the standard library, so the counts drawn may differ between implementations.
  std::mt19937_64 rng(20260415);
  // 100 is the highest count JavaScript's toFixed accepts; a larger one throws a RangeError, which
  // would end the script.
  std::uniform_int_distribution<unsigned> dec(0, 100);
  std::uniform_int_distribution<unsigned> small_dec(0, 8);
  for (int i = 0; i < 1'000'000; ++i) {
    double x;
    switch (i % 4) {
      case 0:  // any bit pattern: every exponent, subnormals, NaNs
        x = std::bit_cast<double>(rng());
        break;
      case 1: {  // numbers as programs write them: a few decimals
        const auto digits = static_cast<double>(rng() % 100'000'000);
        // For example 12345678 divided by 10^3 gives 12345.678.
        x = digits / std::pow(10.0, static_cast<double>(rng() % 9));
        if (rng() & 1) x = -x;
        break;
      }
      case 2: {  // around the plain/exponent boundaries and toFixed's reach
        const int e = static_cast<int>(rng() % 60) - 30;
        // The shift leaves 53 bits, which a double holds exactly, and ldexp scales them to below
        // 2^e. The remainder takes the sign of `e`, so the power of ten runs from 0.01 to 100.
        x = std::ldexp(static_cast<double>(rng() >> 11), e - 53) * std::pow(10.0, e % 3);
        break;
      }
      default: {  // dyadic values: many are exact ties for some count
        const int shift = static_cast<int>(rng() % 110);
        // Shifts of 11 to 60 leave 53 down to 4 bits, so the integer converts without rounding and
        // the result stays an exact binary fraction.
        x = std::ldexp(static_cast<double>(rng() >> (11 + rng() % 50)), -shift);
        if (rng() & 1) x = -x;
        break;
      }
    }
    // Parity ties the count to the kind: cases 0 and 2 get 0 to 8 decimals, the other two get 0 to
    // 100.
    out.push_back({x, (i & 1) ? dec(rng) : small_dec(rng)});
  }
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal becomes 9007199254740992.
  // 4503599627370495.5 is 2^52 - 0.5, the largest double that still has a fraction.
  const double boundaries[] = {1e21,
                               std::nextafter(1e21, 0.0),
                               std::nextafter(1e21, inf),
                               1e-7,
                               1e-6,
                               std::nextafter(1e-6, 0.0),
                               std::nextafter(1e-7, 1.0),
                               -0.0,
                               0.0,
                               5e-324,
                               std::nextafter(DBL_MIN, 0.0),
                               DBL_MIN,
                               DBL_MAX,
                               -DBL_MAX,
                               inf,
                               -inf,
                               nan,
                               0.5,
                               2.5,
                               0.125,
                               1.005,
                               1.45,
                               99.95,
                               9007199254740993.0,
                               4503599627370495.5};
  for (double b : boundaries) {
    for (unsigned d = 0; d <= 100; ++d) out.push_back({b, d});
  }
  // Exact ties for every count: odd multiples of 2^-(d+1), and their neighbours.
  for (unsigned d = 0; d <= 100; ++d) {
    for (int k = 0; k < 40; ++k) {
      // At most 53 bits remain, so the conversion to double is exact. Setting the lowest bit keeps
      // the number odd; an even one would lose a factor of two and no longer be a tie for this
      // count.
      std::uint64_t odd = (rng() >> (11 + rng() % 52)) | 1;
      // Times 10^d this is odd * 5^d / 2, a whole number and exactly one half. With d = 2 and odd
      // = 1 it is 0.125, or 12.5 hundredths.
      const double tie = std::ldexp(static_cast<double>(odd), -static_cast<int>(d) - 1);
      // The neighbours lie one step off the tie and must round by plain nearness, which exposes a
      // printer that rounds twice.
      for (double x : {tie, -tie, std::nextafter(tie, 0.0), std::nextafter(tie, inf)}) {
        out.push_back({x, d});
      }
    }
  }
  return out;
}

// Each input line holds the 16 hex digits of the float's bits and a count. DataView reads and
// writes big-endian by default, so the digits keep their order. Empty lines are skipped because
// the final newline leaves one after the split.
constexpr const char* node_script = R"js(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'latin1').split('\n');
const out = fs.openSync(process.argv[3], 'w');
const buf = new DataView(new ArrayBuffer(8));
let chunk = [];
for (const line of lines) {
  if (line.length === 0) continue;
  const [hex, d] = line.split(' ');
  buf.setBigUint64(0, BigInt('0x' + hex));
  const x = buf.getFloat64(0);
  chunk.push(String(x) + ' ' + x.toFixed(Number(d)));
  if (chunk.length >= 10000) { fs.writeSync(out, chunk.join('\n') + '\n'); chunk = []; }
}
if (chunk.length) fs.writeSync(out, chunk.join('\n') + '\n');
fs.closeSync(out);
)js";

TEST(JavaScriptNumbers, MatchNodeOnAMillionDoubles) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   fmt::format("cnc-gcode-js-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "numbers.js";
  const auto input = dir / "numbers.txt";
  const auto output = dir / "printed.txt";
  {
    std::ofstream(script) << node_script;
  }
  const std::vector<Probe> all = probes();
  {
    // The block closes the stream, and so flushes it, before node starts; otherwise the script
    // could read a file cut short.
    std::ofstream in(input);
    // The bits travel as hex so that no decimal printing or reading can alter a value on its way
    // to node.
    for (const auto& p : all) {
      in << fmt::format("{:016x} {}\n", std::bit_cast<std::uint64_t>(p.x), p.decimals);
    }
  }
  const std::string command =
      fmt::format("node '{}' '{}' '{}'", script.string(), input.string(), output.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream printed(output);
  std::string line;
  std::size_t index = 0;
  std::size_t failures = 0;
  while (std::getline(printed, line) && index < all.size()) {
    const Probe& p = all[index++];
    const std::string mine = js::number_to_string(p.x) + ' ' + js::to_fixed(p.x, p.decimals);
    // `failures` grows on each mismatch because it is incremented inside the condition, but only
    // the first 20 are reported in full.
    if (mine != line && ++failures <= 20) {
      ADD_FAILURE() << fmt::format("{:016x} with {} decimals: node \"{}\", ours \"{}\"",
                                   std::bit_cast<std::uint64_t>(p.x), p.decimals, line, mine);
    }
  }
  // Without this check, output that stops early would pass, since the loop compares only the lines
  // it gets.
  EXPECT_EQ(index, all.size()) << "node printed fewer lines than it was given";
  EXPECT_EQ(failures, 0u);
  std::filesystem::remove_all(dir);
}

// Texts of signs, digits and points: where ours reads a number, node's
// Number() must give the same float bit for bit, and where ours refuses, NaN.
std::vector<std::string> decimal_texts() {
  std::mt19937_64 rng(99);
  std::vector<std::string> out;
  const auto digits = [&](std::size_t n) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  for (int i = 0; i < 100'000; ++i) {
    std::string t;
    switch (rng() % 3) {
      case 0:
        t = "+";
        break;
      case 1:
        t = "-";
        break;
      default:
        break;
    }
    // After a first sign this makes a text that must be refused; without one it is just an
    // ordinary leading sign.
    if (rng() % 50 == 0) t += "+-"[rng() % 2];
    const auto kind = rng() % 10;
    // The largest double has 309 integer digits, so lengths of 300 to 419 fall on both sides of
    // the overflow to infinity.
    if (kind == 0) {
      t += digits(300 + rng() % 120);  // near and beyond the largest float
    } else if (kind == 1) {
      // With 300 to 329 zeros the values run from small normal numbers through the subnormals,
      // which begin below about 2.2e-308, down to zero.
      t += "0." + std::string(300 + rng() % 30, '0') + digits(1 + rng() % 20);  // subnormals
    } else if (kind == 2) {
      t += digits(rng() % 3) + "." + digits(700 + rng() % 200);  // long significands
    } else {
      // Either digit run may be empty, so this branch also yields "", a lone sign or ".". The last
      // step can add a second point, which makes the text no number.
      t += digits(rng() % 25);
      if (rng() % 3) t += ".";
      t += digits(rng() % 25);
      if (rng() % 40 == 0) t += "." + digits(rng() % 3);
    }
    if (rng() % 20 == 0) t = " " + t + "  ";
    out.push_back(t);
  }
  // Short edge cases and two very long texts, listed so that they are compared whatever the
  // generator draws.
  for (const char* t : {"", " ", ".", "-", "+", "-.", "+.", "..", "5.", ".5", "-0", "+0", "007",
                        "0.1", "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093965285126713080917",
                        "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000247032822920623272088284396434110686182529901307162382212792841250337753635104375932649918180817996189898282347722858865463328355177969898199387398005390939063150356595155702263922908583924491051844359318028499365361525003193704576782492193656236698636584807570015857692699037063119282795585513329278343384093519780155312465972635795746227664652728272200563740064854999770965994704540208281662262378573934507363390079677619305775067401763246736009689513405355374585166611342237666786041621596804619144672918403005300575308490487653917113865916462395249126236538818796362393732804238910186723484976682350898633885879256283027559956575244555072551893136908362547791869486679949683240497058210285131854513962138377228261454376934125320985913276672363281255"}) {
    out.push_back(t);
  }
  return out;
}

// Only the piece after the final newline is dropped: an empty line elsewhere is the empty text, an
// input that must give 0. NaN is printed by name because its bits are not unique, and the padding
// matches the 16 digits printed on our side.
constexpr const char* node_parse_script = R"js(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'latin1').split('\n');
lines.pop();
const buf = new DataView(new ArrayBuffer(8));
const out = lines.map((t) => {
  const x = Number(t);
  if (Number.isNaN(x)) return 'NaN';
  buf.setFloat64(0, x);
  return buf.getBigUint64(0).toString(16).padStart(16, '0');
});
fs.writeFileSync(process.argv[3], out.join('\n') + '\n');
)js";

TEST(JavaScriptNumbers, ParseMatchesNodeOnDecimalTexts) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   fmt::format("cnc-gcode-parse-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "parse.js";
  const auto input = dir / "texts.txt";
  const auto output = dir / "values.txt";
  {
    std::ofstream(script) << node_parse_script;
  }
  const std::vector<std::string> texts = decimal_texts();
  {
    std::ofstream in(input);
    // One line per text holds because the texts contain only signs, digits, points and spaces.
    for (const auto& t : texts) in << t << '\n';
  }
  const std::string command =
      fmt::format("node '{}' '{}' '{}'", script.string(), input.string(), output.string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream values(output);
  std::string line;
  std::size_t index = 0;
  std::size_t failures = 0;
  while (std::getline(values, line) && index < texts.size()) {
    const std::string& t = texts[index++];
    const auto mine = js::parse_number(t);
    // Comparing bits tells -0 from 0, which a comparison of values would not. A refused text takes
    // the name the script prints for NaN.
    const std::string got =
        mine ? fmt::format("{:016x}", std::bit_cast<std::uint64_t>(*mine)) : std::string("NaN");
    if (got != line && ++failures <= 20) {
      ADD_FAILURE() << fmt::format("\"{}\": node {}, ours {}", t.substr(0, 80), line, got);
    }
  }
  EXPECT_EQ(index, texts.size());
  EXPECT_EQ(failures, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
