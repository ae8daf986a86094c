// Per-source token buckets for handshake messages that carry a valid cookie while the device is under
// load: 20 per second with a burst of 5 for each source address.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "platform/base/ip_address.hpp"
#include "platform/wireguard/messages.hpp"

namespace wireguard {

class Ratelimiter {
 public:
  static constexpr int64_t PacketsPerSecond = 20;
  static constexpr int64_t Burst = 5;

  bool allow(const base::IpAddress& source, Nanos now);

 private:
  struct Bucket {
    int64_t tokens;  // in nanoseconds of credit
    Nanos last;
  };
  struct Hash {
    size_t operator()(const base::IpAddress& ip) const;
  };
  void collect(Nanos now);

  std::unordered_map<base::IpAddress, Bucket, Hash> buckets_;
  Nanos lastCollect_{};
};

}  // namespace wireguard
