// Address and prefix parsing: the forms accepted, the forms refused and why, and prefix containment.
#include <gtest/gtest.h>

#include "platform/base/error.hpp"
#include "platform/base/ip_address.hpp"

namespace {

using base::IpAddress;

TEST(IpAddress, ParsesOnlyWellFormedAddresses) {
  struct Row {
    const char* text;
    const char* canonical;  // null: refused
  };
  const Row rows[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:db8::1", "2001:db8::1"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", "fe80::1"},
      {"FE80::A", "fe80::a"},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1..3.4", nullptr},
      {"1.2.3.", nullptr},
      {"1234.1.1.1", nullptr},
      {"fe80::1%", nullptr},
      {"2001:db8:::1", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const auto& row : rows) {
    auto a = base::tryParseIpAddress(row.text);
    if (row.canonical == nullptr) {
      EXPECT_FALSE(a.has_value()) << row.text;
    } else {
      ASSERT_TRUE(a.has_value()) << row.text;
      EXPECT_EQ(a->toString(), row.canonical);
    }
  }
}

TEST(IpAddress, PrefixErrorsSayWhatIsWrong) {
  struct Row {
    const char* text;
    const char* error;
  };
  const Row rows[] = {
      {"10.0.0.0/33", "prefix length 33 out of range for IPv4"},
      {"::/129", "prefix length 129 out of range for IPv6"},
      {"10.0.0.0/", "bad prefix length \"\""},
      {"10.0.0.0/08", "bad prefix length \"08\""},
      {"10.0.0.0/x", "bad prefix length \"x\""},
      {"10.0.0/8", "\"10.0.0\" is not an IP address"},
      {"fe80::%eth0/64", "a prefix cannot carry an IPv6 zone"},
      {"/8", "empty IP address"},
  };
  for (const auto& row : rows) {
    try {
      base::parseIpPrefix(row.text);
      ADD_FAILURE() << row.text << " parsed";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), row.error) << row.text;
    }
  }
}

TEST(IpPrefix, ContainsByMaskNotByTheWrittenAddress) {
  const auto p = base::parseIpPrefix("10.1.2.3/8");
  EXPECT_TRUE(p.contains(*base::tryParseIpAddress("10.255.255.255")));
  EXPECT_TRUE(p.contains(*base::tryParseIpAddress("10.0.0.0")));
  EXPECT_FALSE(p.contains(*base::tryParseIpAddress("11.0.0.0")));
  EXPECT_EQ(p.first().toString(), "10.0.0.0");
  EXPECT_EQ(p.last().toString(), "10.255.255.255");

  const auto v6 = base::parseIpPrefix("fc00::/7");
  EXPECT_TRUE(v6.contains(*base::tryParseIpAddress("fdff:ffff::1")));
  EXPECT_FALSE(v6.contains(*base::tryParseIpAddress("fe00::")));
  EXPECT_EQ(v6.last().toString(), "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

  // The families never mix, even for an IPv4-mapped IPv6 address.
  EXPECT_FALSE(base::parseIpPrefix("1.2.3.0/24").contains(*base::tryParseIpAddress("::ffff:1.2.3.4")));
  EXPECT_FALSE(base::parseIpPrefix("::/0").contains(*base::tryParseIpAddress("1.2.3.4")));
  EXPECT_FALSE(base::parseIpPrefix("0.0.0.0/0").contains(IpAddress()));
}

}  // namespace
