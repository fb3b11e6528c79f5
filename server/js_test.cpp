/*
 * Parses short JSON texts and checks the number and the truth value that the JavaScript-like
 * reading gives each.
 */
#include "server/js.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "json/text.hpp"
#include "json/value.hpp"

namespace {

TEST(JsNumber, FollowsNumberConversion) {
  // "1e400" is beyond the range of a double, so the expected result is infinity and not NaN.
  const std::pair<const char*, double> cases[] = {
      {"null", 0},       {"true", 1},       {"false", 0},         {"12.5", 12.5},     {"\" 42 \"", 42},
      {"\"\"", 0},       {"\"-1e3\"", -1000}, {"\"+7\"", 7},       {"\"-Infinity\"", -INFINITY},
      {"[]", 0},         {"[\"3\"]", 3},    {"\"1e400\"", INFINITY}, {"\".5\"", 0.5},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(js::number(*json::parse(text)), expected) << text;
  // NaN compares unequal even to itself, so these inputs need isnan where the table above uses
  // EXPECT_EQ.
  for (const char* nan : {"\"0x10\"", "\"--1\"", "\"abc\"", "\"1.2.3\"", "[[1]]", "[1, 2]", "{}", "\"Infinityx\""})
    EXPECT_TRUE(std::isnan(js::number(*json::parse(nan)))) << nan;
}

TEST(JsTruthy, FollowsJavaScriptTruthiness) {
  // The text "0" is true because it is not empty, while the number 0 is false.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"0", false}, {"0.0", false}, {"\"\"", false},
      {"true", true},  {"-1", true},     {"\"0\"", true}, {"[]", true}, {"{}", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(js::truthy(*json::parse(text)), expected) << text;
}

}  // namespace
