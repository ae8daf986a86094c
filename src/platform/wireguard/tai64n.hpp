// TAI64N timestamps for handshake initiations: they only have to grow, and are rounded down so that
// they do not reveal the sender's clock to the nanosecond.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace wireguard {

using Timestamp = std::array<uint8_t, 12>;

Timestamp tai64n(std::chrono::system_clock::time_point when);

// Big-endian comparison: true when `a` is strictly later than `b`.
bool isAfter(const Timestamp& a, const Timestamp& b);

}  // namespace wireguard
