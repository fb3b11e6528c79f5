#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  std::string bytes;
  bool valid;
};

const std::vector<Case>& strict_cases() {
  static const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xC3\x9F", true},                 // ß
      {"\xE2\x82\xAC", true},             // €
      {"\xF0\x9F\x98\x80", true},         // 😀
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xC0\x80", false},                // overlong NUL
      {"\xE0\x80\xAF", false},            // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xE2\x82", false},                // cut short
  };
  return cases;
}

TEST(Utf8, StrictValidity) {
  for (const auto& c : strict_cases()) {
    EXPECT_EQ(support::valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

// Runs of ASCII are checked several bytes at a time: a sequence is judged the
// same wherever it stands among them.
TEST(Utf8, VerdictDoesNotDependOnThePositionAmongAscii) {
  for (const auto& c : strict_cases()) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string bytes = std::string(before, 'a') + c.bytes + std::string(9, 'b');
      EXPECT_EQ(support::valid_utf8(bytes), c.valid) << testing::PrintToString(bytes);
    }
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(support::lossy_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");  // one part, one mark
  EXPECT_EQ(support::lossy_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // two bytes, neither begins a sequence
  EXPECT_EQ(support::lossy_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(support::lossy_utf8("ok \xC3\x9F"), "ok \xC3\x9F");
}

}  // namespace
