// TAI64N: 8-byte big-endian label (2^62 + 10 + Unix seconds) and 4-byte big-endian nanoseconds.
#include "platform/wireguard/tai64n.hpp"

#include <algorithm>

namespace wireguard {

Timestamp tai64n(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  const int64_t seconds = sinceEpoch / 1'000'000'000;
  // Rounded down to a multiple of 2^24 ns, as the other implementations do.
  const uint32_t nanos = static_cast<uint32_t>(sinceEpoch % 1'000'000'000) & ~((uint32_t{1} << 24) - 1);
  const uint64_t label = 0x400000000000000AULL + static_cast<uint64_t>(seconds);
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool isAfter(const Timestamp& a, const Timestamp& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace wireguard
