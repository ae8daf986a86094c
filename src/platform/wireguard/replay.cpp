// Moving the window forward clears only the ring words it passes over, so the cost per packet is
// constant however far the counter jumps.
#include "platform/wireguard/replay.hpp"

namespace wireguard {

bool ReplayFilter::accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  const uint64_t block = counter / BlockBits;
  if (counter > last_) {
    const uint64_t current = last_ / BlockBits;
    uint64_t distance = block - current;
    if (distance > Blocks) distance = Blocks;
    for (uint64_t i = current + 1; i <= current + distance; ++i) ring_[i % Blocks] = 0;
    last_ = counter;
  } else if (last_ - counter > WindowSize) {
    return false;
  }
  uint64_t& word = ring_[block % Blocks];
  const uint64_t bit = uint64_t{1} << (counter % BlockBits);
  const bool seen = (word & bit) != 0;
  word |= bit;
  return !seen;
}

void ReplayFilter::reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace wireguard
