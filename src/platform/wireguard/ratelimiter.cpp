// Tokens are kept as nanoseconds of credit: one packet costs 1/20 s, the bucket holds five packets.
// Buckets idle for a second are full again and are dropped, so the table stays small.
#include "platform/wireguard/ratelimiter.hpp"

#include <algorithm>

namespace wireguard {

namespace {
constexpr int64_t PacketCost = 1'000'000'000 / Ratelimiter::PacketsPerSecond;
constexpr int64_t MaxTokens = PacketCost * Ratelimiter::Burst;
}  // namespace

size_t Ratelimiter::Hash::operator()(const base::IpAddress& ip) const {
  size_t h = static_cast<size_t>(ip.family());
  for (size_t i = 0; i < ip.byteLength(); ++i) h = h * 131 + ip.bytes()[i];
  return h;
}

void Ratelimiter::collect(Nanos now) {
  if (now - lastCollect_ < 1s) return;
  lastCollect_ = now;
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.last >= 1s; });
}

bool Ratelimiter::allow(const base::IpAddress& source, Nanos now) {
  collect(now);
  auto [it, created] = buckets_.try_emplace(source, Bucket{MaxTokens, now});
  Bucket& bucket = it->second;
  if (!created) {
    bucket.tokens = std::min(MaxTokens, bucket.tokens + (now - bucket.last).count());
    bucket.last = now;
  }
  if (bucket.tokens < PacketCost) return false;
  bucket.tokens -= PacketCost;
  return true;
}

}  // namespace wireguard
