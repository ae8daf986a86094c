// Longest-prefix lookups over IPv4 and IPv6, including nested prefixes, host routes and the default
// routes, against a brute-force reference on random prefixes.
#include <gtest/gtest.h>

#include <random>

#include "platform/wireguard/prefix_trie.hpp"

namespace {

using namespace wireguard;

Prefix prefix(const char* text) {
  auto parsed = parsePrefix(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

int lookup(const PrefixTrie<int>& trie, const char* address) {
  const auto ip = parseIp(address);
  EXPECT_TRUE(ip.has_value()) << address;
  return trie.lookup(ip->family, ip->bytes.data());
}

TEST(PrefixTrie, LongestPrefixWins) {
  PrefixTrie<int> trie;
  trie.insert(prefix("0.0.0.0/0"), 1);
  trie.insert(prefix("10.0.0.0/8"), 2);
  trie.insert(prefix("10.1.0.0/16"), 3);
  trie.insert(prefix("10.1.2.3/32"), 4);
  trie.insert(prefix("10.1.2.0/25"), 5);
  trie.insert(prefix("192.168.4.0/22"), 6);
  trie.insert(prefix("2001:db8::/32"), 7);
  trie.insert(prefix("2001:db8:1::/48"), 8);
  trie.insert(prefix("2001:db8:1::1/128"), 9);
  trie.insert(prefix("::/0"), 10);
  struct Case {
    const char* address;
    int expected;
  };
  const Case cases[] = {
      {"10.1.2.3", 4},       {"10.1.2.4", 5},       {"10.1.2.200", 3},        {"10.1.3.1", 3},
      {"10.2.0.1", 2},       {"11.0.0.1", 1},       {"192.168.7.255", 6},     {"192.168.8.0", 1},
      {"2001:db8:1::1", 9},  {"2001:db8:1::2", 8},  {"2001:db8:2::1", 7},     {"2001:db9::1", 10},
      {"::1", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(trie, c.address), c.expected) << c.address;
  // Replacing the value of an existing prefix.
  trie.insert(prefix("10.1.0.0/16"), 30);
  EXPECT_EQ(lookup(trie, "10.1.9.9"), 30);
}

TEST(PrefixTrie, NoDefaultMeansNoMatch) {
  PrefixTrie<int> trie;
  trie.insert(prefix("10.64.1.7/32"), 1);
  trie.insert(prefix("fd00::/8"), 2);
  EXPECT_EQ(lookup(trie, "10.64.1.7"), 1);
  EXPECT_EQ(lookup(trie, "10.64.1.6"), 0);
  EXPECT_EQ(lookup(trie, "fe80::1"), 0);
  // The families never mix: an IPv4 lookup does not see IPv6 prefixes.
  EXPECT_EQ(lookup(trie, "0.0.0.0"), 0);
}

TEST(PrefixTrie, HostBitsAreClearedOnParse) {
  EXPECT_EQ(prefix("10.1.2.3/8").toString(), "10.0.0.0/8");
  EXPECT_EQ(prefix("2001:db8::ff/120").toString(), "2001:db8::/120");
  EXPECT_EQ(prefix("::ffff:10.1.2.3/32").toString(), "10.1.2.3/32");
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "x/8", "::/129", "10.0.0.0/8x"}) {
    EXPECT_FALSE(parsePrefix(bad).has_value()) << bad;
  }
}

TEST(PrefixTrie, AgreesWithBruteForce) {
  std::mt19937 random(7);
  std::vector<std::pair<Prefix, int>> prefixes;
  PrefixTrie<int> trie;
  for (int i = 1; i <= 400; ++i) {
    uint8_t raw[16];
    for (auto& b : raw) b = static_cast<uint8_t>(random() & 0x3f);  // few distinct bits: lots of nesting
    const bool v6 = i % 3 == 0;
    const IpAddress address = v6 ? IpAddress::v6(raw) : IpAddress::v4(raw);
    const auto length = static_cast<uint8_t>(random() % (v6 ? 129 : 33));
    const Prefix p = makePrefix(address, length);
    std::erase_if(prefixes, [&](const auto& entry) { return entry.first == p; });
    prefixes.emplace_back(p, i);
    trie.insert(p, i);
  }
  auto contains = [](const Prefix& p, const IpAddress& a) {
    return p.address.family == a.family && makePrefix(a, p.length) == p;
  };
  for (int i = 0; i < 5000; ++i) {
    uint8_t raw[16];
    for (auto& b : raw) b = static_cast<uint8_t>(random() & 0x3f);
    const IpAddress address = i % 3 == 0 ? IpAddress::v6(raw) : IpAddress::v4(raw);
    int best = 0;
    int bestLength = -1;
    for (const auto& [p, value] : prefixes) {
      if (contains(p, address) && p.length > bestLength) {
        best = value;
        bestLength = p.length;
      }
    }
    ASSERT_EQ(trie.lookup(address.family, address.bytes.data()), best) << address.toString();
  }
}

}  // namespace
