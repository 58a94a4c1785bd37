// Semantic versions (SemVer 2.0) and their precedence.
//
// Accepted forms: "1.2.3", "v1.2.3", "1.2.3-rc.1+build.5", and the short forms "1" and "1.2" (read as
// 1.0.0 and 1.2.0; a short form carries no pre-release or build part). Numbers have no leading zeros.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kivo {

struct SemVer {
  // Decimal digits without leading zeros ("0" allowed); kept as text so that no number overflows.
  std::string major, minor, patch;
  std::string prerelease;  // without the leading "-"; empty when none
  std::string build;       // without the leading "+"; empty when none

  // "v1.2.3-rc.1": the canonical form with a "v", the short forms filled in and no build part.
  std::string canonical() const;
  // "v1" and "v1.2".
  std::string majorText() const { return "v" + major; }
  std::string majorMinor() const { return "v" + major + "." + minor; }
};

// Fails with "invalid semantic version %q".
Result<SemVer> parseSemVer(std::string_view text);

// -1, 0 or +1 by SemVer 2.0 precedence: numbers compared numerically, a pre-release sorts before its
// release, pre-release identifiers compared one by one (numeric ones numerically and below
// alphanumeric ones), build metadata ignored.
int compareSemVer(const SemVer& a, const SemVer& b);

// Compares two version texts: valid versions by precedence; an invalid text sorts below every valid
// one; two invalid texts are equal.
int compareVersionText(std::string_view a, std::string_view b);

}  // namespace kivo
