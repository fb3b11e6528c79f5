#pragma once
// Semantic versions (Semantic Versioning 2.0.0), as release manifests and the
// installation layout name them.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace update::manifest {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"
};

// Major, minor, patch, then pre-release (a release ranks above its own
// pre-releases), then build metadata.
std::strong_ordering compare(const Version& a, const Version& b);

// "malformed: version {text} is not semver" on failure.
support::Result<Version> parse_version(std::string_view text);

}  // namespace update::manifest
