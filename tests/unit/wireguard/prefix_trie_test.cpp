// Longest-prefix lookups over IPv4 and IPv6, including nested prefixes, host routes and the default
// routes, against a brute-force reference on random prefixes.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <span>

#include "platform/wireguard/prefix_trie.hpp"

namespace {

using base::IpAddress;
using base::IpPrefix;
using wireguard::PrefixTrie;

IpPrefix prefix(const char* text) { return base::parseIpPrefix(text).masked(); }

int lookup(const PrefixTrie<int>& trie, const IpAddress& address) {
  return trie.lookup(address.family(), address.bytes().data());
}

int lookup(const PrefixTrie<int>& trie, const char* address) { return lookup(trie, base::parseIpAddress(address)); }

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
  // The families never mix: an IPv4 lookup does not see IPv6 prefixes, an IPv4-mapped one included.
  EXPECT_EQ(lookup(trie, "0.0.0.0"), 0);
  trie.insert(prefix("::ffff:10.64.1.8/128"), 3);
  EXPECT_EQ(lookup(trie, "10.64.1.8"), 0);
  EXPECT_EQ(lookup(trie, "::ffff:10.64.1.8"), 3);
}

TEST(PrefixTrie, AgreesWithBruteForce) {
  std::mt19937 random(7);
  // Few distinct bits in each byte: lots of nesting.
  auto randomAddress = [&](bool v6) {
    std::array<uint8_t, 16> raw;
    for (auto& b : raw) b = static_cast<uint8_t>(random() & 0x3f);
    return IpAddress::fromBytes(std::span(raw).first(v6 ? 16 : 4));
  };
  std::vector<std::pair<IpPrefix, int>> prefixes;
  PrefixTrie<int> trie;
  for (int i = 1; i <= 400; ++i) {
    const IpAddress address = randomAddress(i % 3 == 0);
    const IpPrefix p = IpPrefix{address, static_cast<int>(random() % (address.bitLength() + 1))}.masked();
    std::erase_if(prefixes, [&](const auto& entry) { return entry.first == p; });
    prefixes.emplace_back(p, i);
    trie.insert(p, i);
  }
  for (int i = 0; i < 5000; ++i) {
    const IpAddress address = randomAddress(i % 3 == 0);
    int best = 0;
    int bestLength = -1;
    for (const auto& [p, value] : prefixes) {
      if (p.contains(address) && p.bits > bestLength) {
        best = value;
        bestLength = p.bits;
      }
    }
    ASSERT_EQ(lookup(trie, address), best) << address.toString();
  }
}

}  // namespace
