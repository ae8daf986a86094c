// Sums are taken eight bytes at a time in host order and swapped once at the end.
#include "platform/base/inet_checksum.hpp"

#include <cstring>

#include "platform/base/big_endian.hpp"

namespace base {

uint64_t checksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  // Eight bytes per step in host (little-endian) order: the one's-complement sum of byte-swapped words
  // is the byte-swapped sum, so the folded result is swapped once at the end (RFC 1071, 2.(B)).
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t host = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    host += (word & 0xffffffff) + (word >> 32);
  }
  for (; n >= 2; p += 2, n -= 2) host += uint64_t{p[0]} | uint64_t{p[1]} << 8;
  if (n) host += p[0];
  const uint16_t folded = checksumFold(host);
  return sum + static_cast<uint16_t>(folded >> 8 | folded << 8);
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t pseudoHeaderSum(std::span<const uint8_t> packet, uint8_t protocol, size_t length) {
  if ((packet[0] >> 4) == 4) {
    return checksumAdd(packet.subspan(12, 8), uint64_t{protocol} + length);
  }
  return checksumAdd(packet.subspan(8, 32), uint64_t{protocol} + (length >> 16) + (length & 0xffff));
}

void setIpv4Checksum(std::span<uint8_t> packet) {
  const size_t length = size_t{static_cast<uint8_t>(packet[0] & 0x0f)} * 4;
  storeBe16(packet.data() + 10, 0);
  storeBe16(packet.data() + 10, static_cast<uint16_t>(~checksumFold(checksumAdd(packet.first(length), 0))));
}

bool transportChecksumValid(std::span<const uint8_t> packet, size_t transportOffset, uint8_t protocol) {
  const size_t length = packet.size() - transportOffset;
  const uint64_t sum = checksumAdd(packet.subspan(transportOffset), pseudoHeaderSum(packet, protocol, length));
  return checksumFold(sum) == 0xffff;
}

uint16_t adjustedChecksum(uint16_t checksum, uint64_t oldSum, uint64_t newSum) {
  const uint64_t sum = uint64_t{static_cast<uint16_t>(~checksum)} + static_cast<uint16_t>(~checksumFold(oldSum)) +
                       checksumFold(newSum);
  return static_cast<uint16_t>(~checksumFold(sum));
}

}  // namespace base
