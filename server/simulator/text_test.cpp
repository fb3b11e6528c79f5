/*
 * Pins the text rules with tables of inputs and exact results, concentrating on the edges: signs
 * standing alone, overflow and underflow, rounding ties, very long decimals and multi-byte white
 * space.
 */
#include "server/simulator/text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace simulator::text {
namespace {

TEST(SimulatorText, NumbersRead) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"2500", 2500},     {"+1.5", 1.5},    {"-.5", -0.5},      {"1.", 1},
      {"1e3", 1000},      {"1E-3", 0.001},  {"INF", inf},       {"-infinity", -inf},
      {"1e400", inf},     {"-1e400", -inf}, {"1e-400", 0},      {"", std::nullopt},
      {"+", std::nullopt}, {".", std::nullopt}, {"+-1", std::nullopt}, {"1.2.3", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt},
      {"1e", std::nullopt},
  };
  // Comparing optionals checks refusal and value at once. The doubles must match exactly, so 1E-3
  // has to give the same double as the literal 0.001.
  for (const auto& c : cases) EXPECT_EQ(parse_f64(c.text), c.value) << c.text;
  // Kept out of the table because NaN is unequal even to itself.
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));

  struct IdCase {
    std::string text;
    std::optional<std::uint16_t> id;
  } ids[] = {{"110", 110}, {"+5", 5}, {"65535", 65535}, {"65536", std::nullopt},
             {"", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt}, {"+", std::nullopt}};
  // 65535 and 65536 sit on either side of the limit.
  for (const auto& c : ids) EXPECT_EQ(parse_u16(c.text), c.id) << c.text;
}

TEST(SimulatorText, NumbersPrinted) {
  struct Case {
    double value;
    std::string fixed, shortest;
  } cases[] = {
      {-560, "-560.000", "-560"},
      {12.5, "12.500", "12.5"},
      {0.0625, "0.062", "0.0625"},   // an exact tie goes to the even neighbour
      {0.1875, "0.188", "0.1875"},
      {2.0005, "2.001", "2.0005"},   // not a tie in binary: the nearest
      {-0.0001, "-0.000", "-0.0001"},
      {1500, "1500.000", "1500"},
      // Very small and very large values stay plain decimals.
      {1e-05, "0.000", "0.00001"},
      {2.5399999999999997e-05, "0.000", "0.000025399999999999997"},
      {1e17, "100000000000000000.000", "100000000000000000"},
      {1.5e300, fmt::format("{:.3f}", 1.5e300), "15" + std::string(299, '0')},
  };
  // Both printers get the same value, which shows where they part: 0.00001 vanishes in three
  // decimals but survives in the shortest form.
  for (const auto& c : cases) {
    EXPECT_EQ(fixed3(c.value), c.fixed) << c.value;
    EXPECT_EQ(shortest(c.value), c.shortest) << c.value;
  }
  // Truncation goes toward zero on both sides, so -30.7 gives -30 and not -31.
  EXPECT_EQ(saturating_i64(30.7), 30);
  EXPECT_EQ(saturating_i64(-30.7), -30);
  EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_i64(std::nan("")), 0);
}

TEST(SimulatorText, TrimsAsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t G0 X1 \r\v\f"), "G0 X1");
  EXPECT_EQ(trim("\xC2\xA0G0\xE2\x80\x83"), "G0");  // no-break space, em space
  // A two-byte letter before the trailing space must be kept whole.
  EXPECT_EQ(trim("\xC3\xA9 "), "\xC3\xA9");
  // Nothing visible remains, so the result is empty.
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace simulator::text
