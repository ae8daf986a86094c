// The receive-side replay window of one keypair (RFC 6479): a ring of 8192 bits that accepts each
// counter once and anything up to 8128 counters behind the highest accepted.
#pragma once

#include <array>
#include <cstdint>

namespace wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t WindowSize = 8192 - 64;

  // Records `counter` and returns true when it is new, inside the window and below `limit`.
  bool accept(uint64_t counter, uint64_t limit);
  void reset();

 private:
  static constexpr uint64_t BlockBits = 64;
  static constexpr uint64_t Blocks = 128;
  uint64_t last_ = 0;
  std::array<uint64_t, Blocks> ring_{};
};

}  // namespace wireguard
