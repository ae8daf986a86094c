// Address and prefix parsing: the forms accepted, the forms refused and why; prefix containment,
// masking and order; IPv4-mapped addresses read as IPv4 on request; the spellings of a host that name
// an address.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <iterator>
#include <span>

#include "platform/base/error.hpp"
#include "platform/base/ip_address.hpp"

namespace {

using base::IpAddress;

// Each row goes in through tryParseIpAddress and back out through toString, so the table pins the
// spelling as well as the verdict: "FE80::A" returns in lower case, and "fe80::1%eth0" returns
// without its zone. A "%" with nothing after it refuses the whole text.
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
      // A fatal check, because the next line dereferences the optional. It also ends the test, so
      // the rows after a failing one are not tried.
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
      // Refused text is quoted with escapes: what it holds never reaches a terminal raw.
      {"10.0.0.\x1b[2J/8", "\"10.0.0.\\x1b[2J\" is not an IP address"},
      {"10.0.0.0/\xe2\x80\xae" "8", "bad prefix length \"\\u202e8\""},
  };
  for (const auto& row : rows) {
    try {
      base::parseIpPrefix(row.text);
      // Without this a prefix that parses would skip the catch block and the row would pass
      // unnoticed.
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

  // A length that ends inside a byte: 0xfc and 0xfd differ only in their eighth bit and share the
  // seven that count, while 0xfe differs in the seventh.
  const auto v6 = base::parseIpPrefix("fc00::/7");
  EXPECT_TRUE(v6.contains(*base::tryParseIpAddress("fdff:ffff::1")));
  EXPECT_FALSE(v6.contains(*base::tryParseIpAddress("fe00::")));
  EXPECT_EQ(v6.last().toString(), "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

  // The families never mix, even for an IPv4-mapped IPv6 address.
  EXPECT_FALSE(base::parseIpPrefix("1.2.3.0/24").contains(*base::tryParseIpAddress("::ffff:1.2.3.4")));
  EXPECT_FALSE(base::parseIpPrefix("::/0").contains(*base::tryParseIpAddress("1.2.3.4")));
  EXPECT_FALSE(base::parseIpPrefix("0.0.0.0/0").contains(IpAddress()));
}

// What a user asks for explicitly: host bits cleared, an IPv4-mapped address read as IPv4.
TEST(IpPrefix, MaskedAndUnmapped) {
  // Lengths off a byte boundary show the bit arithmetic: /22 keeps six bits of the third byte, so
  // 7 becomes 4, and /33 keeps one bit of the third group, so ffff becomes 8000. In the mapped
  // row, /104 is 96 bits plus the first IPv4 byte.
  const std::pair<const char*, const char*> masked[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"192.168.7.255/22", "192.168.4.0/22"},
      {"2001:db8::ff/120", "2001:db8::/120"},
      {"2001:db8:ffff::/33", "2001:db8:8000::/33"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& [text, want] : masked) {
    const auto p = base::parseIpPrefix(text);
    // Parsing leaves the host bits alone; clearing them is left to masked(). The texts in the left
    // column must be in canonical spelling for this comparison to hold.
    EXPECT_EQ(p.toString(), text);
    EXPECT_EQ(p.masked().toString(), want) << text;
  }

  const std::pair<const char*, const char*> unmapped[] = {
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"192.0.2.1", "192.0.2.1"},
      {"::192.0.2.1", "::192.0.2.1"},          // IPv4-compatible, not mapped
      {"::fffe:c000:201", "::fffe:c000:201"},
      {"64:ff9b::c000:201", "64:ff9b::c000:201"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const auto& [text, want] : unmapped) {
    const IpAddress a = base::parseIpAddress(text);
    EXPECT_EQ(a.unmapped().toString(), want) << text;
  }
  // parseIpAddress does not fold a mapped address by itself; a caller who wants IPv4 has to ask
  // with unmapped().
  EXPECT_TRUE(base::parseIpAddress("::ffff:192.0.2.1").is6());
  EXPECT_TRUE(base::parseIpAddress("::ffff:192.0.2.1").unmapped().is4());
  EXPECT_FALSE(IpAddress().unmapped().valid());
}

TEST(IpAddress, FromBytesByLength) {
  const uint8_t raw[17] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9};
  EXPECT_EQ(IpAddress::fromBytes(std::span(raw, 4)).toString(), "32.1.13.184");
  EXPECT_EQ(IpAddress::fromBytes(std::span(raw, 16)).toString(), "2001:db8::1");
  for (const size_t bad : {0, 3, 5, 15, 17}) EXPECT_FALSE(IpAddress::fromBytes(std::span(raw, bad)).valid()) << bad;
  const IpAddress v4 = base::parseIpAddress("198.51.100.7");
  // The span's length is all that tells fromBytes the family, so bytes() has to be cut to
  // byteLength() to get the same address back.
  EXPECT_EQ(IpAddress::fromBytes(std::span(v4.bytes()).first(v4.byteLength())), v4);
}

// A host as a resolver reads it: every spelling inet_aton takes for an address is that address, as
// inet_aton itself gives it, and a mapped IPv6 address is its IPv4 address.
TEST(IpAddress, HostSpellingsAreTheAddressesTheyName) {
  struct Row {
    const char* text;
    const char* address;  // null: no address, a name
  };
  // With fewer than four parts, the last one fills all the bytes left. In "10.65535" it covers
  // three bytes, 65535 being 0.255.255; in "1.16777216" it is 2^24, one more than three bytes can
  // hold. A single part is the whole 32-bit value: 3325256711 is 198·2^24 + 51·2^16 + 100·2^8 + 7.
  const Row rows[] = {
      {"127.0.0.2", "127.0.0.2"},
      {"127.000.000.002", "127.0.0.2"},
      {"127.0.0.02", "127.0.0.2"},
      {"127.0.0.010", "127.0.0.8"},  // a leading zero makes a part octal
      {"3325256711", "198.51.100.7"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0x0.0.0xA", "127.0.0.10"},
      {"0x00000000007f.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"10.65535", "10.0.255.255"},
      {"10.1.65535", "10.1.255.255"},
      {"0", "0.0.0.0"},
      {"0x0", "0.0.0.0"},
      {"0.0", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"017700000002", "127.0.0.2"},
      {"256.1", nullptr},              // a byte part past 255
      {"1.16777216", nullptr},         // the last part past what is left
      {"1.2.65536", nullptr},
      {"1.2.3.256", nullptr},
      {"4294967296", nullptr},
      {"99999999999999999999999", nullptr},
      {"1.2.3.4.5", nullptr},
      {"08", nullptr},                 // not an octal digit
      {"0x", nullptr},
      {"0x.1", nullptr},
      {"0xg", nullptr},
      {"12a", nullptr},
      {"1..2", nullptr},
      {"1.2.", nullptr},
      {".1.2", nullptr},
      {"+1.2", nullptr},
      {"-1", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
      {"0x7f.example", nullptr},
  };
  for (const auto& row : rows) {
    const auto a = base::tryParseHostAddress(row.text);
    in_addr aton{};
    // inet_aton returns zero when it refuses the text. Checking each row against it as well means
    // that a mistaken row fails too, not just a mistaken parser.
    const bool atonReads = ::inet_aton(row.text, &aton) != 0;
    if (row.address == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is a
      // value to print.
      EXPECT_FALSE(a.has_value()) << row.text << " read as " << a->toString();
      EXPECT_FALSE(atonReads) << row.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << row.text;
    EXPECT_EQ(a->toString(), row.address) << row.text;
    ASSERT_TRUE(atonReads) << row.text;
    // s_addr is in network byte order, so it is converted before the comparison with the plain
    // integer, 0x7f000002 for 127.0.0.2.
    EXPECT_EQ(a->v4Value(), ntohl(aton.s_addr)) << row.text;
  }

  // inet_aton reads no IPv6, so these rows have no second opinion. Unlike tryParseIpAddress, the
  // host reading turns a mapped literal into IPv4 at once: 7f00:2 is 127.0.0.2.
  const std::pair<const char*, const char*> literals[] = {
      {"::ffff:127.0.0.2", "127.0.0.2"},
      {"::ffff:7f00:2", "127.0.0.2"},
      {"0:0:0:0:0:FFFF:7F00:0002", "127.0.0.2"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::127.0.0.2", "::127.0.0.2"},  // IPv4-compatible: no IPv4 address reaches it
      {"2001:db8::1", "2001:db8::1"},
      {"fe80::1%eth0", "fe80::1"},
  };
  for (const auto& [text, want] : literals) {
    const auto a = base::tryParseHostAddress(text);
    ASSERT_TRUE(a.has_value()) << text;
    EXPECT_EQ(a->toString(), want) << text;
  }
}

TEST(IpAddress, UnspecifiedAddresses) {
  for (const char* text : {"0.0.0.0", "::", "0:0::0"}) EXPECT_TRUE(base::parseIpAddress(text).isUnspecified()) << text;
  for (const char* text : {"0.0.0.1", "::1", "::ffff:0.0.0.0", "1.0.0.0"}) {
    EXPECT_FALSE(base::parseIpAddress(text).isUnspecified()) << text;
  }
  EXPECT_TRUE(base::parseIpAddress("::ffff:0.0.0.0").unmapped().isUnspecified());
  // Having no address at all is a different state from holding the all-zero one.
  EXPECT_FALSE(IpAddress().isUnspecified());
}

// Ordering: by family first (IPv4 before IPv6), then by value; a prefix by address, then length.
TEST(IpPrefix, Ordering) {
  const char* sorted[] = {"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "255.0.0.0/8", "::/0", "::ffff:0.0.0.0/96", "fd00::/8"};
  for (size_t i = 0; i + 1 < std::size(sorted); ++i) {
    EXPECT_LT(base::parseIpPrefix(sorted[i]), base::parseIpPrefix(sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
  }
  // Equality counts the host bits, so two spellings of the same network compare equal only once
  // masked.
  EXPECT_EQ(base::parseIpPrefix("10.1.2.3/8").masked(), base::parseIpPrefix("10.0.0.0/8"));
  EXPECT_NE(base::parseIpPrefix("10.1.2.3/8"), base::parseIpPrefix("10.0.0.0/8"));
}

}  // namespace
