// Numbers in network byte order at any address: packet fields are read and written byte by byte, so
// that no buffer needs to be aligned for them.
#pragma once

#include <cstdint>

namespace base {

inline uint16_t loadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t loadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void storeBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline void storeBe32(uint8_t* p, uint32_t value) {
  storeBe16(p, static_cast<uint16_t>(value >> 16));
  storeBe16(p + 2, static_cast<uint16_t>(value));
}

}  // namespace base
