// The Internet checksum (RFC 1071) of IP, TCP and UDP headers: sums, the pseudo-header, whole-header
// checksums, and the adjustment for a changed field (RFC 1624).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// The one's-complement sum of `data` in network byte order added to `sum`, not folded.
uint64_t checksumAdd(std::span<const uint8_t> data, uint64_t sum);
// Folds a sum to 16 bits (not complemented).
uint16_t checksumFold(uint64_t sum);
// The pseudo-header sum for a transport header of `length` bytes in the IPv4 or IPv6 `packet`.
uint64_t pseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t length);
// Recomputes the IPv4 header checksum of `packet`.
void setIpv4Checksum(std::span<uint8_t> packet);
// True when the TCP or UDP checksum of `packet` (transport header at `transportOffset`) is right.
bool transportChecksumValid(std::span<const uint8_t> packet, size_t transportOffset, uint8_t protocol);
// `checksum` after fields whose sum (checksumAdd) was `oldSum` now sum to `newSum`, without going over
// the rest of what it covers (RFC 1624, equation 3).
uint16_t adjustedChecksum(uint16_t checksum, uint64_t oldSum, uint64_t newSum);

}  // namespace base
