// IPv4 and IPv6 addresses and prefixes as values, with strict text parsing: dotted-decimal IPv4
// without leading zeros, IPv6 in any standard form, and an optional zone on single IPv6 addresses.
// Apart from that, the reading of a host as a resolver would take it, which knows more spellings.
#pragma once

#include <array>
#include <cstdint>
#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

class IpAddress {
 public:
  enum class Family : uint8_t { None, V4, V6 };

  // The unknown address: neither IPv4 nor IPv6.
  IpAddress() = default;
  static IpAddress v4(uint32_t value);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);
  // Four bytes make an IPv4 address and sixteen an IPv6 one, as they travel in packets and socket
  // addresses; any other length gives the unknown address.
  static IpAddress fromBytes(std::span<const uint8_t> bytes);

  Family family() const { return family_; }
  bool valid() const { return family_ != Family::None; }
  bool is4() const { return family_ == Family::V4; }
  bool is6() const { return family_ == Family::V6; }
  int bitLength() const { return is4() ? 32 : is6() ? 128 : 0; }
  size_t byteLength() const { return static_cast<size_t>(bitLength() / 8); }

  // The IPv4 address as a number (its first octet in the high byte).
  uint32_t v4Value() const;
  // The IPv6 address as two big-endian halves.
  uint64_t v6High() const;
  uint64_t v6Low() const;
  // The address in network order; byteLength() of them count.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // The address with every bit after the first `bits` cleared.
  IpAddress masked(int bits) const;

  // An IPv4-mapped IPv6 address (::ffff:192.0.2.1) as the IPv4 address it stands for; any other address
  // unchanged. Parsing never does this by itself: a mapped address stays IPv6 unless a user of it asks.
  IpAddress unmapped() const;

  // 0.0.0.0 or ::, which as a destination reach this machine. A mapped ::ffff:0.0.0.0 is not, until unmapped.
  bool isUnspecified() const;

  std::string toString() const;
  // IPv4 before IPv6, then by value.
  auto operator<=>(const IpAddress&) const = default;

 private:
  Family family_ = Family::None;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

struct IpPrefix {
  IpAddress address;  // as written; the bits after `bits` need not be zero
  int bits = 0;

  bool contains(const IpAddress& a) const;
  // The first and the last address of the prefix.
  IpAddress first() const;
  IpAddress last() const;
  // The prefix with the bits after `bits` cleared, the form a routing table keeps.
  IpPrefix masked() const { return {first(), bits}; }

  // "address/bits", the address as written.
  std::string toString() const;
  auto operator<=>(const IpPrefix&) const = default;
};

// An address, or nothing when `text` is not one. An IPv6 zone ("fe80::1%eth0") is accepted and dropped.
std::optional<IpAddress> tryParseIpAddress(std::string_view text);

// The address a host text names for the system's resolver and for the C library's inet_aton, or nothing when
// it names none: an address tryParseIpAddress reads, an IPv4-mapped one given as its IPv4 address; or IPv4
// in one to four parts separated by dots, each decimal, octal after a leading 0 or hexadecimal after 0x,
// the last part filling the bytes that are left ("127.1" and "2130706433" are 127.0.0.1, "0x7f.0.0.010"
// is 127.0.0.8). A host that is an address in any spelling is that address, never a name to look up.
std::optional<IpAddress> tryParseHostAddress(std::string_view text);

// As tryParseIpAddress, but throws base::Error saying why the text is not an address.
IpAddress parseIpAddress(std::string_view text);

// "address/bits". Throws base::Error saying what is wrong (bad address, bad or out-of-range length, a zone).
IpPrefix parseIpPrefix(std::string_view text);

}  // namespace base
