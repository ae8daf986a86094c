// Address parsing through inet_pton so that exactly the usual literal forms are accepted.
#include "platform/wireguard/ip.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace wireguard {

namespace {

constexpr uint8_t MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpAddress::v4(const uint8_t* four) {
  IpAddress ip;
  ip.family = 4;
  // The other twelve bytes keep the zeros of the member initializer. The defaulted operator==
  // compares all sixteen, so anything left there would make equal IPv4 addresses differ.
  std::memcpy(ip.bytes.data(), four, 4);
  return ip;
}

IpAddress IpAddress::v6(const uint8_t* sixteen) {
  if (std::memcmp(sixteen, MappedPrefix, sizeof MappedPrefix) == 0) return v4(sixteen + 12);
  IpAddress ip;
  ip.family = 6;
  std::memcpy(ip.bytes.data(), sixteen, 16);
  return ip;
}

std::string IpAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  // With family 0 neither branch runs, and the zeroed buffer gives an empty string.
  return text;
}

std::optional<IpAddress> parseIp(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  // inet_pton needs a terminated string, which a string_view does not promise; the size limit
  // above leaves at least one zero byte after the copy.
  std::memcpy(buffer, text.data(), text.size());
  uint8_t raw[16];
  if (inet_pton(AF_INET, buffer, raw) == 1) return IpAddress::v4(raw);
  if (inet_pton(AF_INET6, buffer, raw) == 1) return IpAddress::v6(raw);
  return std::nullopt;
}

std::string Prefix::toString() const { return address.toString() + "/" + std::to_string(length); }

Prefix makePrefix(const IpAddress& address, uint8_t length) {
  Prefix prefix{address, length};
  const size_t bits = address.size() * 8;
  // Bits count from the most significant bit of byte 0. For an IPv4 /20, bits 20 to 31 are
  // cleared: byte 2 keeps its upper four bits and byte 3 becomes 0. A length at or above the
  // address width clears nothing.
  for (size_t bit = length; bit < bits; ++bit) prefix.address.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return prefix;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parseIp(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view lengthText = text.substr(slash + 1);
  unsigned length = 0;
  const auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  // from_chars stops at the first non-digit, so the end check is what rejects "24x". The bound of
  // 32 or 128 makes the cast to uint8_t below lossless.
  if (ec != std::errc() || end != lengthText.data() + lengthText.size() || lengthText.empty() ||
      length > address->size() * 8) {
    return std::nullopt;
  }
  return makePrefix(*address, static_cast<uint8_t>(length));
}

}  // namespace wireguard
