// Key material as bytes: wiping it from memory, and the text of a 32-byte key as 64 hexadecimal digits
// (how WireGuard's UAPI writes keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Zeroes the bytes in a way the compiler does not drop.
void wipeBytes(void* data, size_t size);

// The 32 bytes at `key` as 64 lowercase hexadecimal digits.
std::string hexKey(const uint8_t* key);

// 64 hexadecimal digits, either case, into the 32 bytes at `out`; false (out partly written) otherwise.
bool parseHexKey(std::string_view text, uint8_t* out);

}  // namespace base
