// The addresses that "https" DNS servers gave, kept until their TTL runs out so that the same question
// asked again is answered without a round trip. Bounded: when full, expired answers go first, then the
// one closest to expiring.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy/dns/dns_message.hpp"

namespace proxy {

class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DnsCache(std::size_t capacity = 1024) : capacity_(capacity) {}

  // The records kept for `name` and `type`, their TTLs counted down to `now`; nothing when none are kept
  // or they have expired.
  std::optional<std::vector<DnsAddressRecord>> find(const std::string& name, uint16_t type, Clock::time_point now);
  // Keeps `records` until the smallest of their TTLs runs out; none, or a TTL of 0, keeps nothing.
  void store(const std::string& name, uint16_t type, std::vector<DnsAddressRecord> records, Clock::time_point now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<DnsAddressRecord> records;
    Clock::time_point stored;
    Clock::time_point expires;
  };
  using Key = std::pair<std::string, uint16_t>;

  std::size_t capacity_;
  std::map<Key, Entry> entries_;
};

}  // namespace proxy
