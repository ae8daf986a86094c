// The DNS service's answer cache: answers kept for their smallest TTL and counted down, and the bound,
// which drops expired answers first and then the one closest to expiring.
#include "platform/proxy/dns/dns_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace proxy {
namespace {

using namespace std::chrono_literals;

std::vector<DnsAddressRecord> records(std::initializer_list<std::pair<const char*, uint32_t>> list) {
  std::vector<DnsAddressRecord> out;
  for (const auto& [address, ttl] : list) out.push_back({base::parseIpAddress(address), ttl});
  return out;
}

TEST(DnsCache, KeepsAnswersForTheirSmallestTtl) {
  const auto t0 = DnsCache::Clock::time_point{} + 1000s;
  DnsCache cache;
  cache.store("a.test", DnsTypeA, records({{"192.0.2.1", 300}, {"192.0.2.2", 60}}), t0);
  cache.store("a.test", DnsTypeAaaa, records({{"2001:db8::1", 0}}), t0);  // TTL 0: not kept
  cache.store("b.test", DnsTypeA, {}, t0);                                  // nothing to keep
  EXPECT_EQ(cache.size(), 1u);

  const struct {
    std::chrono::seconds after;
    std::optional<std::vector<DnsAddressRecord>> expected;
  } cases[] = {
      {0s, records({{"192.0.2.1", 300}, {"192.0.2.2", 60}})},
      {20s, records({{"192.0.2.1", 280}, {"192.0.2.2", 40}})},
      {59s, records({{"192.0.2.1", 241}, {"192.0.2.2", 1}})},
      {60s, std::nullopt},  // the smallest TTL has run out
  };
  for (const auto& c : cases) EXPECT_EQ(cache.find("a.test", DnsTypeA, t0 + c.after), c.expected) << c.after.count();
  EXPECT_EQ(cache.size(), 0u) << "an expired answer found is dropped";
  EXPECT_EQ(cache.find("a.test", DnsTypeAaaa, t0), std::nullopt);
  EXPECT_EQ(cache.find("b.test", DnsTypeA, t0), std::nullopt);
}

TEST(DnsCache, DropsExpiredThenSoonestExpiringWhenFull) {
  const auto t0 = DnsCache::Clock::time_point{} + 1000s;
  DnsCache cache(3);
  cache.store("short.test", DnsTypeA, records({{"192.0.2.1", 10}}), t0);
  cache.store("long.test", DnsTypeA, records({{"192.0.2.2", 500}}), t0);
  cache.store("mid.test", DnsTypeA, records({{"192.0.2.3", 100}}), t0);
  // Full, with short.test expired: it alone goes.
  cache.store("new.test", DnsTypeA, records({{"192.0.2.4", 300}}), t0 + 20s);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.find("mid.test", DnsTypeA, t0 + 20s));
  // Full, none expired: mid.test expires first and goes.
  cache.store("newer.test", DnsTypeA, records({{"192.0.2.5", 300}}), t0 + 20s);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find("mid.test", DnsTypeA, t0 + 20s), std::nullopt);
  for (const char* kept : {"long.test", "new.test", "newer.test"}) EXPECT_TRUE(cache.find(kept, DnsTypeA, t0 + 20s)) << kept;
  // Storing a name kept already replaces it without dropping another.
  cache.store("long.test", DnsTypeA, records({{"192.0.2.9", 50}}), t0 + 20s);
  EXPECT_EQ(cache.find("long.test", DnsTypeA, t0 + 20s), records({{"192.0.2.9", 50}}));
  EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace proxy
