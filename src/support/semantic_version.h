#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

// Semantic versions (semver.org 2.0.0) and their precedence: the agent's own version, and the order
// that decides whether an offered update is newer than the running agent.
namespace nuvari {

inline constexpr std::string_view kSemanticVersionInvalid = "バージョンの形が不正です";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre_release;
  // Build metadata is kept for display only and takes no part in the order.
  std::string build;

  // Field by field (build metadata included); precedence is compare_semantic_versions.
  bool operator==(const SemanticVersion&) const = default;
};

// "1.2.3", "1.2.3-rc.1", "1.2.3+build.5": numbers without leading zeros, identifiers of ASCII letters,
// digits and hyphens, none empty.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers first, a pre-release below its release, identifiers compared one by one
// (numeric ones as numbers and below alphanumeric ones), a shorter list below a longer one that it
// begins.
std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace nuvari
