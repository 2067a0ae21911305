// Version texts: "[v]MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" and the
// Semantic Versioning 2.0.0 order. Updates must be newer than what runs;
// the update marker and the failed-version mark name versions by them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::agent {

struct Semver {
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre;  // empty: no pre-release
};

// Each numeric part has 1 to 9 digits without a leading zero ("0" itself is
// fine); a pre-release after "-" must not be empty; build metadata after
// "+" is ignored. nullopt when the text does not follow this form.
std::optional<Semver> parseSemver(std::string_view text);

// -1, 0 or 1. Pre-release identifiers (split at ".") compare numerically
// when both are digits, numbers sort below words, words byte by byte, and a
// shorter list that is a prefix of the longer one is lower.
int compareSemver(const Semver& a, const Semver& b);

// Whether two texts name the same version: trimmed, then by the order
// above when both are versions, else as texts without one leading "v".
bool sameVersion(std::string_view a, std::string_view b);

}  // namespace orv::agent
