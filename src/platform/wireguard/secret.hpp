// Fixed-size byte strings for key material: wiped from memory when they go out of scope, compared in
// constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/key_bytes.hpp"

namespace wireguard {

using base::wipeBytes;
// Keeps N key bytes inline in an array that starts zeroed and is wiped by the destructor.
// Comparisons and zero checks go through the two functions declared here instead of the array's
// own operators, whose running time may depend on the contents.
bool equalConstantTime(const void* a, const void* b, size_t size);
bool isZeroConstantTime(const void* data, size_t size);

template <size_t N>
class Secret {
 public:
  Secret() = default;
  // A copy is an independent array: wiping one leaves the other intact until its own wipe or
  // destructor.
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipeBytes(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }

  void wipe() { wipeBytes(bytes_.data(), N); }
  bool isZero() const { return isZeroConstantTime(bytes_.data(), N); }
  bool operator==(const Secret& other) const { return equalConstantTime(bytes_.data(), other.bytes_.data(), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

using SecretKey = Secret<32>;
using PublicKey = std::array<uint8_t, 32>;

}  // namespace wireguard
