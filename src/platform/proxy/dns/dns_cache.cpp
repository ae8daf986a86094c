// Keeping and counting down DNS answers.
#include "platform/proxy/dns/dns_cache.hpp"

#include <algorithm>

namespace proxy {

std::optional<std::vector<DnsAddressRecord>> DnsCache::find(const std::string& name, uint16_t type, Clock::time_point now) {
  const auto it = entries_.find({name, type});
  if (it == entries_.end()) return std::nullopt;
  // An entry is already gone at the exact moment it expires, and it is removed here rather than by
  // a timer.
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count();
  std::vector<DnsAddressRecord> out = it->second.records;
  // Each record counts down from its own TTL: with TTLs of 60 and 300, a lookup after 45.9 seconds
  // gives 15 and 255. The 64-bit signed subtraction cannot wrap around as an unsigned one would.
  for (auto& r : out) r.ttl = static_cast<uint32_t>(std::max<int64_t>(1, int64_t{r.ttl} - elapsed));
  return out;
}

void DnsCache::store(const std::string& name, uint16_t type, std::vector<DnsAddressRecord> records, Clock::time_point now) {
  if (records.empty() || capacity_ == 0) return;
  uint32_t ttl = records.front().ttl;
  for (const auto& r : records) ttl = std::min(ttl, r.ttl);
  if (ttl == 0) return;
  Key key{name, type};
  // Replacing an existing key does not grow the map, so nothing is evicted for it.
  if (entries_.size() >= capacity_ && !entries_.contains(key)) {
    std::erase_if(entries_, [now](const auto& e) { return now >= e.second.expires; });
    // The map cannot be empty here, because a capacity of 0 returned earlier, so min_element finds
    // an entry to erase.
    if (entries_.size() >= capacity_) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      }));
    }
  }
  entries_[std::move(key)] = {std::move(records), now, now + std::chrono::seconds(ttl)};
}

}  // namespace proxy
