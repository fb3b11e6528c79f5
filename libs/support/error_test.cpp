/*
 * Pins the exact wording and layout of rendered errors, along with the order in which wrapping
 * stacks the causes.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Error, ReportWithoutCauses) {
  EXPECT_EQ(Error("the update task runs on Windows only").report(),
            "Error: the update task runs on Windows only");
}

TEST(Error, ReportFormsForOneAndSeveralCauses) {
  Error one = Error("permission denied").context("reading /x/.cncrc");
  EXPECT_EQ(one.report(), "Error: reading /x/.cncrc\n\nCaused by:\n    permission denied");

  // Wrapped twice, the first message ends up last, and its second line must align with the text
  // after "1: ".
  Error three = Error("line one\nline two").context("middle").context("top");
  EXPECT_EQ(three.causes(), (std::vector<std::string>{"middle", "line one\nline two"}));
  EXPECT_EQ(three.report(),
            "Error: top\n\nCaused by:\n"
            "    0: middle\n"
            "    1: line one\n"
            "       line two");

  Error multi = Error("first\nsecond").context("top");
  EXPECT_EQ(multi.report(), "Error: top\n\nCaused by:\n    first\n    second");
}

TEST(Error, ChainAndSystemErrors) {
  // The number and the sentence come from the platform's errno table and C library, so this
  // expectation depends on both.
  Error e = Error::from_errno(ENOENT).context("opening a");
  EXPECT_EQ(e.chain(), "opening a: No such file or directory (os error 2)");
  Result<int> r = fail("bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad");
}

}  // namespace
}  // namespace support
