// Hex text <-> bytes for test vectors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wgtest {

// Reads two digits per byte, so "4a6f" gives 0x4a, 0x6f; a trailing odd digit is dropped and empty
// text gives no bytes.
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The span borrows the text's memory, which must outlive it.
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies exactly N bytes without checking, so the text must hold at least 2 * N digits.
template <size_t N, class T>
T fromHex(std::string_view text) {
  T out{};
  const auto bytes = unhex(text);
  std::copy(bytes.begin(), bytes.begin() + N, out.data());
  return out;
}

}  // namespace wgtest
