/*
 * Pins the version grammar and ranking: one test feeds text to the parser, the other parses a
 * ranked list and compares neighbours both ways.
 */
#include "server/update/version.hpp"

#include <gtest/gtest.h>

namespace {

using update::manifest::parse_version;

TEST(SemanticVersion, AcceptsOnlyTheStrictSyntax) {
  for (const char* good : {"0.6.0", "1.2.3-beta.1+exp.sha.5114f85", "10.20.30", "1.0.0-0.3.7", "1.0.0+001"}) {
    EXPECT_TRUE(parse_version(good)) << good;
  }
  // Leading zeros are refused in the core numbers and in numeric pre-release identifiers, yet
  // build identifier 001 above passes.
  for (const char* bad : {"v1.2.3", "1.2", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3 ", "1..3", "1.2.3-a..b", ""}) {
    auto r = parse_version(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("malformed: version ") + bad + " is not semver");
  }
}

TEST(SemanticVersion, OrdersAsSemverSays) {
  // Build metadata takes part in this order, though SemVer ignores it for precedence: 1.0.0+1
  // ranks below 1.0.0+01, and both below 1.0.0+9.
  const char* ascending[] = {"0.9.0-beta.1", "0.9.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+9",
                             "1.0.0+10", "1.0.0+10.a", "1.0.0+a", "1.0.1", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *parse_version(ascending[i]);
    auto b = *parse_version(ascending[i + 1]);
    EXPECT_EQ(update::manifest::compare(a, b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(update::manifest::compare(b, a), std::strong_ordering::greater);
  }
}

}  // namespace
