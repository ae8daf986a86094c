// Version reading and ordering, one row per case.
#include <gtest/gtest.h>

#include "tarnwick/update/version.hpp"

namespace {

using update::CompareVersions;
using update::splitVersion;
using update::VersionParts;

TEST(SplitVersion, ReadsLeniently) {
  const struct {
    const char* text;
    VersionParts want;
  } cases[] = {
      {"0.2.5+ff211a8", {0, 2, 5, ""}},
      {"  v0.2.6\n", {0, 2, 6, ""}},
      {"1.0.0-rc.1", {1, 0, 0, "rc.1"}},
      {"1.0.0-rc-1+build-7", {1, 0, 0, "rc-1"}},
      {"1.2", {1, 2, 0, ""}},
      {"1.2.3-", {1, 2, 3, ""}},
      {"1.2.3.4", {1, 2, 0, ""}},   // the third part, "3.4", is no number
      {"V1.2.3", {0, 0, 0, ""}},    // only a lower-case v is dropped
      {"1.x.3", {1, 0, 0, ""}},     // a bad part zeroes every later one
      {"vv1.2.3", {0, 0, 0, ""}},
      {"1.+2.3", {1, 0, 0, ""}},    // the build suffix starts at the first "+"
      {"1.-2.3", {1, 0, 0, "2.3"}},
      {"9223372036854775807.1.1", {9223372036854775807LL, 1, 1, ""}},
      {"9223372036854775808.1.1", {0, 0, 0, ""}},
      {"", {0, 0, 0, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitVersion(c.text), c.want) << c.text;
}

TEST(CompareVersions, OrdersReleasesAndPrereleases) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"0.2.5+ff211a8", "0.2.5", 0},
      {"v0.2.6", "0.2.5+ff211a8", 1},
      {"0.2.4", "0.2.5+ff211a8", -1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.10", "1.0.0-rc.9", -1},  // byte-wise, not numeric
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.3-", "1.2.3", 0},
      {"1.2.3.4", "1.2.3", -1},
      {"V1.2.3", "0.0.0", 0},
      {"1.x.3", "1.0.0", 0},
      {"2.0.0-rc.1", "1.9.9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
