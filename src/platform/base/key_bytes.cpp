// Wiping through libsodium; the hex form by hand, strictly 64 digits.
#include "platform/base/key_bytes.hpp"

#include <sodium.h>

namespace base {

namespace {

// Converts a 32-byte key to text and back and clears key memory. Parsing reads each digit through
// a helper that answers -1 for any other character, which is what makes a bad text fail.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void wipeBytes(void* data, size_t size) { sodium_memzero(data, size); }

std::string hexKey(const uint8_t* key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    out[2 * i] = digits[key[i] >> 4];
    out[2 * i + 1] = digits[key[i] & 15];
  }
  return out;
}

bool parseHexKey(std::string_view text, uint8_t* out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace base
