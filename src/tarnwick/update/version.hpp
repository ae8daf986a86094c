// Version strings of the form [v]MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], read leniently, and their
// order: what decides between an upgrade, nothing to do, and a downgrade.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace update {

struct VersionParts {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string prerelease;

  bool operator==(const VersionParts&) const = default;
};

// The three numbers and the pre-release text of `v`. Build metadata after "+" is ignored; a part that
// is not a decimal number fitting 64 bits counts as 0, and so does every part after it.
VersionParts splitVersion(std::string_view v);

// -1 when `a` is older than `b`, 0 when they rank equal, 1 when `a` is newer. A release ranks above
// any pre-release of the same numbers; two pre-releases compare as plain byte strings.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace update
