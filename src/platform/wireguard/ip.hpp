// IPv4 and IPv6 addresses and prefixes as the device stores them: raw bytes, IPv4-mapped IPv6
// addresses folded to IPv4, prefixes kept with their host bits cleared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wireguard {

struct IpAddress {
  uint8_t family = 0;  // 4 or 6; 0 = none
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(const uint8_t* four);
  static IpAddress v6(const uint8_t* sixteen);  // an IPv4-mapped address becomes IPv4

  size_t size() const { return family == 4 ? 4 : 16; }
  bool valid() const { return family != 0; }
  std::string toString() const;
  bool operator==(const IpAddress&) const = default;
};

// A literal address (no names, no zone). Nothing when the text is not one.
std::optional<IpAddress> parseIp(std::string_view text);

struct Prefix {
  IpAddress address;  // host bits cleared
  uint8_t length = 0;

  std::string toString() const;
  bool operator==(const Prefix&) const = default;
};

Prefix makePrefix(const IpAddress& address, uint8_t length);

// "address/length" with a length that fits the family.
std::optional<Prefix> parsePrefix(std::string_view text);

}  // namespace wireguard
