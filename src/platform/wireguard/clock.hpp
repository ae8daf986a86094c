// Where the device reads time: a monotonic clock for timers and key ages, the wall clock for handshake
// timestamps and the last-handshake time. Tests substitute their own.
#pragma once

#include <chrono>

#include "platform/wireguard/messages.hpp"

namespace wireguard {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanos monotonic() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;
};

class SystemClock final : public Clock {
 public:
  Nanos monotonic() const override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace wireguard
