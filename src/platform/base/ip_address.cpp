// Address parsing and prefix arithmetic.
#include "platform/base/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.hpp"
#include "platform/base/go_quote.hpp"

namespace base {
namespace {

// Turns text into addresses and prefixes and does the bit arithmetic on them. A colon in the text
// decides between the strict dotted reader and inet_pton; tryParseHostAddress also accepts the
// looser numeric forms and unwraps IPv4-mapped results. The parsers that throw are built on the
// optional-returning ones. Addresses are held as bytes in network order, IPv4 in the first four,
// and masked is the base for contains, first and last.
std::optional<IpAddress> parseV4(std::string_view s) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned octet = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) octet = octet * 10 + static_cast<unsigned>(s[i++] - '0');
    const size_t digits = i - start;
    // A leading zero is refused, so "010" is taken neither as 10 nor as octal 8, while "0" alone
    // passes. A fourth digit is never consumed above, so "1234" fails at the dot check or the end
    // check.
    if (digits == 0 || octet > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    value = value << 8 | octet;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return IpAddress::v4(value);
}

// inet_aton's IPv4: parts as strtoul reads them with base 0, each but the last one byte.
std::optional<IpAddress> parseV4Numbers(std::string_view s) {
  uint64_t parts[4] = {};
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    // Each part must start with a digit. This also refuses empty text, a fifth part and a trailing
    // dot: "1.2." comes back here with i at the end.
    if (count == 4 || i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned base = 10;
    // A lone "0" keeps its digit and reads as octal zero; only the "0x" prefix is skipped.
    if (s[i] == '0') {
      base = 8;
      if (i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
    }
    const size_t start = i;
    uint64_t value = 0;
    for (; i < s.size() && s[i] != '.'; ++i) {
      const char c = s[i];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      if (digit >= base) return std::nullopt;
      value = value * base + digit;
      // Checked after every digit, so value is below 2^32 before the next multiplication by at
      // most 16 and cannot overflow 64 bits.
      if (value > 0xffffffff) return std::nullopt;  // too large for any part
    }
    if (base == 16 && i == start) return std::nullopt;  // "0x" and nothing after it
    parts[count++] = value;
    if (i == s.size()) break;
    ++i;  // the dot
  }
  uint32_t value = 0;
  for (size_t k = 0; k + 1 < count; ++k) {
    if (parts[k] > 0xff) return std::nullopt;
    value |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  }
  // The last part fills all the bytes the earlier ones left. With two parts the limit is
  // 0xffffffff >> 8 = 0xffffff, so "10.258" (258 is 0x102) becomes 10.0.1.2.
  const uint64_t lastLimit = 0xffffffffull >> (8 * (count - 1));
  if (parts[count - 1] > lastLimit) return std::nullopt;
  return IpAddress::v4(value | static_cast<uint32_t>(parts[count - 1]));
}

// An embedded NUL is refused because inet_pton would stop there and judge only the text before it.
std::optional<IpAddress> parseV6(std::string_view s) {
  // inet_pton needs a terminated string; the longest valid form is 45 characters.
  if (s.size() > 45 || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);
  std::array<uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  return IpAddress::v6(bytes);
}

}  // namespace

IpAddress IpAddress::v4(uint32_t value) {
  IpAddress a;
  a.family_ = Family::V4;
  for (int i = 0; i < 4; ++i) a.bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = bytes;
  return a;
}

// The length alone picks the family; any length but 4 or 16 gives a default-constructed address,
// not an exception.
IpAddress IpAddress::fromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return v4(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                                   static_cast<uint32_t>(bytes[2]) << 8 | bytes[3]);
  if (bytes.size() != 16) return IpAddress();
  std::array<uint8_t, 16> all;
  std::memcpy(all.data(), bytes.data(), all.size());
  return v6(all);
}

// The family is not checked: for an IPv6 address this gives its top 32 bits.
uint32_t IpAddress::v4Value() const {
  return static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
         static_cast<uint32_t>(bytes_[2]) << 8 | bytes_[3];
}

uint64_t IpAddress::v6High() const {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | bytes_[i];
  return v;
}

uint64_t IpAddress::v6Low() const {
  uint64_t v = 0;
  for (size_t i = 8; i < 16; ++i) v = v << 8 | bytes_[i];
  return v;
}

IpAddress IpAddress::masked(int bits) const {
  IpAddress out = *this;
  const int total = bitLength();
  for (int byte = 0; byte * 8 < total; ++byte) {
    const int keep = bits - byte * 8;
    auto& b = out.bytes_[static_cast<size_t>(byte)];
    if (keep <= 0) {
      b = 0;
    } else if (keep < 8) {
      b = static_cast<uint8_t>(b & (0xFF << (8 - keep)));
    }
  }
  return out;
}

IpAddress IpAddress::unmapped() const {
  constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!is6() || std::memcmp(bytes_.data(), mappedPrefix, sizeof mappedPrefix) != 0) return *this;
  return fromBytes(std::span(bytes_).subspan(12));
}

bool IpAddress::isUnspecified() const {
  return valid() && std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(byteLength()), [](uint8_t b) { return b == 0; });
}

std::string IpAddress::toString() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4()) return ::inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
  if (is6()) return ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  return "invalid IP";
}

bool IpPrefix::contains(const IpAddress& a) const {
  return a.family() == address.family() && a.valid() && a.masked(bits) == address.masked(bits);
}

IpAddress IpPrefix::first() const { return address.masked(bits); }

IpAddress IpPrefix::last() const {
  IpAddress first = address.masked(bits);
  std::array<uint8_t, 16> bytes = first.bytes();
  const int total = address.bitLength();
  for (int bit = bits; bit < total; ++bit) bytes[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return IpAddress::fromBytes(std::span(bytes).first(address.byteLength()));
}

std::string IpPrefix::toString() const { return address.toString() + "/" + std::to_string(bits); }

std::optional<IpAddress> tryParseIpAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return parseV4(text);
  const size_t zone = text.find('%');
  // The zone must not be empty but is then dropped, so "fe80::1%eth0" and "fe80::1" give equal
  // addresses.
  if (zone != std::string_view::npos) {
    if (zone + 1 == text.size()) return std::nullopt;
    text = text.substr(0, zone);
  }
  return parseV6(text);
}

std::optional<IpAddress> tryParseHostAddress(std::string_view text) {
  if (const auto a = tryParseIpAddress(text)) return a->unmapped();
  return parseV4Numbers(text);
}

IpAddress parseIpAddress(std::string_view text) {
  if (text.empty()) throw Error("empty IP address");
  if (auto a = tryParseIpAddress(text)) return *a;
  throw Error(goQuote(text) + " is not an IP address");
}

IpPrefix parseIpPrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) throw Error("no \"/\" in prefix " + goQuote(text));
  const std::string_view addressText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);
  // Refused here because parseIpAddress would accept the zone and silently lose it.
  if (addressText.find('%') != std::string_view::npos) throw Error("a prefix cannot carry an IPv6 zone");
  IpPrefix prefix{parseIpAddress(addressText), 0};
  // Three digits at most keep the sum below from overflowing, and refusing leading zeros leaves
  // one spelling per length.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
    throw Error("bad prefix length " + goQuote(bitsText));
  }
  for (char c : bitsText) {
    if (c < '0' || c > '9') throw Error("bad prefix length " + goQuote(bitsText));
    prefix.bits = prefix.bits * 10 + (c - '0');
  }
  if (prefix.bits > prefix.address.bitLength()) {
    throw Error("prefix length " + std::string(bitsText) + " out of range for " + (prefix.address.is4() ? "IPv4" : "IPv6"));
  }
  return prefix;
}

}  // namespace base
