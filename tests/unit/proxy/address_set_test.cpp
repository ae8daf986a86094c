// The compiled address set: merging of prefixes, lookups at range edges, and refusal of encodings that
// are not sorted and disjoint.
#include <gtest/gtest.h>

#include "platform/proxy/ruleset/address_set.hpp"
#include "platform/proxy/ruleset/ruleset_error.hpp"

namespace {

// Parses each text with base::parseIpPrefix and builds the set from the whole list at once, so the
// order of the arguments is the order fromPrefixes receives.
proxy::AddressSet setOf(std::initializer_list<const char*> prefixes) {
  std::vector<base::IpPrefix> list;
  for (const char* p : prefixes) list.push_back(base::parseIpPrefix(p));
  return proxy::AddressSet::fromPrefixes(list);
}

bool has(const proxy::AddressSet& set, const char* address) { return set.contains(*base::tryParseIpAddress(address)); }

TEST(AddressSet, MergesOverlappingAndAdjacentPrefixes) {
  const auto set = setOf({"10.0.1.0/24", "10.0.0.0/24", "10.0.0.128/25", "192.168.0.0/16", "2001:db8::/33",
                          "2001:db8:8000::/33", "255.255.255.255/32", "0.0.0.0/32"});
  using R4 = proxy::AddressSet::Range4;
  EXPECT_EQ(set.ranges4(), (std::vector<R4>{{0, 0}, {0x0A000000, 0x0A0001FF}, {0xC0A80000, 0xC0A8FFFF}, {0xFFFFFFFF, 0xFFFFFFFF}}));
  ASSERT_EQ(set.ranges6().size(), 1u);
  EXPECT_EQ(set.ranges6()[0].first.high, 0x20010db800000000ULL);
  EXPECT_EQ(set.ranges6()[0].last.high, 0x20010db8ffffffffULL);
  EXPECT_EQ(set.ranges6()[0].last.low, UINT64_MAX);
}

TEST(AddressSet, LooksUpAtTheEdgesOfEveryRange) {
  const auto set = setOf({"1.0.1.0/24", "1.0.8.0/21", "114.112.0.0/14", "240e::/18", "2400:3200::/32"});
  struct Row {
    const char* address;
    bool in;
  };
  const Row rows[] = {
      {"1.0.0.255", false},        {"1.0.1.0", true},           {"1.0.1.255", true},   {"1.0.2.0", false},
      {"1.0.7.255", false},        {"1.0.8.0", true},           {"1.0.15.255", true},  {"1.0.16.0", false},
      {"114.114.114.114", true},   {"8.8.8.8", false},          {"0.0.0.0", false},    {"255.255.255.255", false},
      {"240e::1", true},           {"240e:3fff:ffff::", true},  {"240e:4000::", false}, {"240d:ffff::", false},
      {"2400:3200::1", true},      {"2400:3201::", false},      {"::ffff:114.114.114.114", false},
  };
  for (const auto& row : rows) EXPECT_EQ(has(set, row.address), row.in) << row.address;
  EXPECT_FALSE(set.contains(base::IpAddress()));
}

TEST(AddressSet, EncodingRoundTripsAndDamagedOrderIsRefused) {
  const auto set = setOf({"1.0.1.0/24", "1.0.8.0/21", "240e::/18"});
  proxy::ByteWriter w;
  set.encode(w);
  proxy::ByteReader r(w.data());
  const auto back = proxy::AddressSet::decode(r);
  // The decoder must stop exactly where the encoder did, so that data following a set could be
  // read next.
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(back.ranges4(), set.ranges4());
  EXPECT_EQ(back.ranges6(), set.ranges6());

  // Takes flat first, last pairs and writes the encoding by hand, because fromPrefixes would sort
  // and merge them: a pair count, the words in big-endian order, then a zero for no IPv6 ranges.
  auto decode = [](std::initializer_list<uint32_t> words) {
    proxy::ByteWriter out;
    out.uvarint(words.size() / 2);
    for (uint32_t v : words) {
      for (int shift = 24; shift >= 0; shift -= 8) out.u8(static_cast<uint8_t>(v >> shift));
    }
    out.uvarint(0);
    proxy::ByteReader in(out.data());
    return proxy::AddressSet::decode(in);
  };
  // One missing value, 3, is gap enough to keep the ranges apart.
  EXPECT_NO_THROW(decode({1, 2, 4, 5}));
  EXPECT_THROW(decode({2, 1}), proxy::RuleSetError);        // ends before it starts
  EXPECT_THROW(decode({4, 5, 1, 2}), proxy::RuleSetError);  // out of order
  EXPECT_THROW(decode({1, 5, 4, 6}), proxy::RuleSetError);  // overlapping
  EXPECT_THROW(decode({1, 2, 3, 4}), proxy::RuleSetError);  // adjacent: the writer would have merged them
}

}  // namespace
