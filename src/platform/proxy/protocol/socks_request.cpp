// SOCKS5 and SOCKS4/4a messages: every read is checked against the bytes at hand, so a short input
// asks for more instead of being read past.
#include "platform/proxy/protocol/socks_request.hpp"

#include <algorithm>
#include <string_view>

#include "platform/proxy/protocol/host_name.hpp"

namespace proxy {

namespace {

// The parsers keep no state between calls: they start again at the first byte, return NeedMore
// until the message is whole, and report in `consumed` where the next one begins. The SOCKS5
// request and the UDP header share readAddress, the SOCKS4 texts go through readNulText, and the
// SOCKS5 reply and UDP encoders share appendAddress.
constexpr uint8_t MethodNoAuth = 0x00;
constexpr uint8_t MethodNoneAcceptable = 0xFF;
constexpr uint8_t AtypIpv4 = 0x01;
constexpr uint8_t AtypName = 0x03;
constexpr uint8_t AtypIpv6 = 0x04;
constexpr uint8_t Socks4Granted = 0x5A;
constexpr uint8_t Socks4Rejected = 0x5B;

// T is one of the result types and is named by the caller. Its other members keep their defaults,
// so a caller that needs a specific reply code sets it on the returned object.
template <class T>
T invalid(std::string reason) {
  T r;
  r.status = ParseStatus::Invalid;
  r.reason = std::move(reason);
  return r;
}

// Reads network byte order: 0x04 0x38 gives 1080. The caller must have checked that at + 1 lies
// within the bytes.
uint16_t port(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// ATYP, the address and the port starting at `at`.
struct AddressField {
  ParseStatus status = ParseStatus::NeedMore;
  Destination destination;
  // Counted from the start of `bytes`, not from `at`, so callers can use it directly as
  // `consumed`.
  std::size_t end = 0;
  std::string reason;
  // Lets parseSocks5Request tell this case from a bad name, since it has a reply code of its own.
  bool unknownType = false;
};

AddressField readAddress(std::span<const uint8_t> bytes, std::size_t at) {
  AddressField f;
  if (bytes.size() <= at) return f;
  const uint8_t atyp = bytes[at];
  std::size_t addrLength = 0;
  std::size_t addrStart = at + 1;
  switch (atyp) {
    case AtypIpv4:
      addrLength = 4;
      break;
    case AtypIpv6:
      addrLength = 16;
      break;
    case AtypName:
      // A name has a length byte before it, which must have arrived before it can be read; the
      // text then starts one byte later than an address would.
      if (bytes.size() <= at + 1) return f;
      addrLength = bytes[at + 1];
      addrStart = at + 2;
      // Refused at once, without waiting for the port bytes.
      if (addrLength == 0) {
        f.status = ParseStatus::Invalid;
        f.reason = "empty domain name";
        return f;
      }
      break;
    default:
      f.status = ParseStatus::Invalid;
      f.reason = "unknown address type " + std::to_string(atyp);
      f.unknownType = true;
      return f;
  }
  // The 2 is the port. In a request, where `at` is 3, an IPv4 address needs 4 + 4 + 2 = 10 bytes
  // and an 11-character name 5 + 11 + 2 = 18. The length is at most 255, so the sum cannot
  // overflow.
  if (bytes.size() < addrStart + addrLength + 2) return f;
  const auto addr = bytes.subspan(addrStart, addrLength);
  const uint16_t p = port(bytes, addrStart + addrLength);
  if (atyp == AtypName) {
    const std::string_view text(reinterpret_cast<const char*>(addr.data()), addr.size());
    auto d = destinationFromHost(text, p);
    if (!d) {
      f.status = ParseStatus::Invalid;
      f.reason = "invalid domain name";
      return f;
    }
    f.destination = std::move(*d);
  } else {
    // An IPv4-mapped IPv6 address is routed and dialled as the IPv4 address it stands for.
    f.destination.ip = base::IpAddress::fromBytes(addr).unmapped();
    f.destination.port = p;
  }
  f.status = ParseStatus::Done;
  f.end = addrStart + addrLength + 2;
  return f;
}

// Writes the type, address and port in the layout readAddress reads. The length of a name has to
// fit in one byte, hence the limit of 255.
void appendAddress(std::vector<uint8_t>& out, const Destination& d) {
  if (d.isName() && d.host.size() <= 255) {
    out.push_back(AtypName);
    out.push_back(static_cast<uint8_t>(d.host.size()));
    out.insert(out.end(), d.host.begin(), d.host.end());
  } else if (!d.isName() && d.ip.valid()) {
    out.push_back(d.ip.is4() ? AtypIpv4 : AtypIpv6);
    out.insert(out.end(), d.ip.bytes().begin(), d.ip.bytes().begin() + static_cast<std::ptrdiff_t>(d.ip.byteLength()));
  } else {
    out.insert(out.end(), {AtypIpv4, 0, 0, 0, 0});
  }
  out.push_back(static_cast<uint8_t>(d.port >> 8));
  out.push_back(static_cast<uint8_t>(d.port));
}

// The NUL-ended text starting at `at`, at most `limit` bytes before the NUL.
struct NulText {
  ParseStatus status = ParseStatus::NeedMore;
  // Points into the caller's bytes, so it must be copied if it is to outlive them.
  std::string_view text;
  std::size_t end = 0;  // after the NUL
};

NulText readNulText(std::span<const uint8_t> bytes, std::size_t at, std::size_t limit) {
  NulText t;
  const std::size_t available = bytes.size() > at ? bytes.size() - at : 0;
  // Looks at one byte more than `limit`, to leave room for the NUL after a text of full length.
  // The min on the offset keeps subspan valid when `at` is past the end.
  const auto window = bytes.subspan(std::min(at, bytes.size()), std::min(available, limit + 1));
  const auto nul = std::find(window.begin(), window.end(), uint8_t{0});
  if (nul == window.end()) {
    // More than `limit` bytes without a NUL can never become valid, so the client cannot make the
    // proxy buffer without end. With a limit of 4, "abcd" waits for more and "abcde" is refused.
    if (window.size() > limit) t.status = ParseStatus::Invalid;
    return t;
  }
  const auto length = static_cast<std::size_t>(nul - window.begin());
  t.status = ParseStatus::Done;
  t.text = std::string_view(reinterpret_cast<const char*>(window.data()), length);
  t.end = at + length + 1;
  return t;
}

}  // namespace

ParseResult<Socks5Greeting> parseSocks5Greeting(std::span<const uint8_t> bytes) {
  ParseResult<Socks5Greeting> r;
  if (bytes.empty()) return r;
  // Checked as soon as the first byte is there, so another protocol is refused without waiting for
  // a full message.
  if (bytes[0] != Socks5Version) return invalid<ParseResult<Socks5Greeting>>("not SOCKS5");
  if (bytes.size() < 2) return r;
  const std::size_t count = bytes[1];
  if (count == 0) return invalid<ParseResult<Socks5Greeting>>("no authentication method offered");
  if (bytes.size() < 2 + count) return r;
  const auto methods = bytes.subspan(2, count);
  // A client that does not offer this method has still sent a valid greeting. The result is Done
  // with false, from which encodeSocks5MethodChoice makes the refusal.
  r.value.noAuthOffered = std::find(methods.begin(), methods.end(), MethodNoAuth) != methods.end();
  r.status = ParseStatus::Done;
  // For example 05 02 00 02 offers two methods, the first being no authentication, and takes 2 + 2
  // = 4 bytes.
  r.consumed = 2 + count;
  return r;
}

Socks5RequestResult parseSocks5Request(std::span<const uint8_t> bytes) {
  Socks5RequestResult r;
  if (bytes.empty()) return r;
  if (bytes[0] != Socks5Version) return invalid<Socks5RequestResult>("not SOCKS5");
  if (bytes.size() < 2) return r;
  const uint8_t cmd = bytes[1];
  // This range is what makes the cast to SocksCommand further down valid; the two must be changed
  // together.
  if (cmd < 0x01 || cmd > 0x03) {
    auto bad = invalid<Socks5RequestResult>("unknown command " + std::to_string(cmd));
    bad.reply = Socks5Reply::CommandNotSupported;
    return bad;
  }
  // RSV is not checked: clients are known to leave garbage in it, and it carries nothing.
  auto field = readAddress(bytes, 3);
  if (field.status == ParseStatus::NeedMore) return r;
  if (field.status == ParseStatus::Invalid) {
    auto bad = invalid<Socks5RequestResult>(std::move(field.reason));
    // Other address errors keep the default reply of the result type.
    if (field.unknownType) bad.reply = Socks5Reply::AddressTypeNotSupported;
    return bad;
  }
  r.status = ParseStatus::Done;
  r.consumed = field.end;
  r.value.command = static_cast<SocksCommand>(cmd);
  r.value.destination = std::move(field.destination);
  return r;
}

ParseResult<SocksRequest> parseSocks4Request(std::span<const uint8_t> bytes) {
  using Result = ParseResult<SocksRequest>;
  Result r;
  if (bytes.empty()) return r;
  if (bytes[0] != Socks4Version) return invalid<Result>("not SOCKS4");
  if (bytes.size() < 2) return r;
  const uint8_t cmd = bytes[1];
  if (cmd != 0x01 && cmd != 0x02) return invalid<Result>("unknown command " + std::to_string(cmd));
  // The fixed part is version, command, a two-byte port and a four-byte address; unlike in SOCKS5,
  // the port comes before the address.
  if (bytes.size() < 8) return r;
  const uint16_t p = port(bytes, 2);
  const auto ip = bytes.subspan(4, 4);
  const auto user = readNulText(bytes, 8, MaxSocks4UserId);
  if (user.status == ParseStatus::Invalid) return invalid<Result>("user id too long");
  if (user.status == ParseStatus::NeedMore) return r;
  std::size_t end = user.end;
  Destination d;
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0) {
    const auto name = readNulText(bytes, user.end, MaxSocks4Name);
    if (name.status == ParseStatus::Invalid) return invalid<Result>("domain name too long");
    if (name.status == ParseStatus::NeedMore) return r;
    if (name.text.empty()) return invalid<Result>("empty domain name");
    auto named = destinationFromHost(name.text, p);
    if (!named) return invalid<Result>("invalid domain name");
    d = std::move(*named);
    end = name.end;
  } else {
    d.ip = base::IpAddress::fromBytes(ip);
    d.port = p;
  }
  r.status = ParseStatus::Done;
  r.consumed = end;
  r.value.command = static_cast<SocksCommand>(cmd);
  r.value.destination = std::move(d);
  r.value.userId = std::string(user.text);
  return r;
}

// A datagram arrives whole, so missing bytes will not follow and NeedMore is turned into Invalid.
// On success `consumed` is where the payload starts, 10 for an IPv4 destination.
ParseResult<Socks5UdpHeader> parseSocks5UdpHeader(std::span<const uint8_t> bytes) {
  using Result = ParseResult<Socks5UdpHeader>;
  if (bytes.size() < 3) return invalid<Result>("short datagram");
  // Byte 2 is the fragment number; fragments are refused, not reassembled. The two reserved bytes
  // before it are not checked.
  if (bytes[2] != 0) return invalid<Result>("fragmented datagram");
  auto field = readAddress(bytes, 3);
  if (field.status == ParseStatus::NeedMore) return invalid<Result>("short datagram");
  if (field.status == ParseStatus::Invalid) return invalid<Result>(std::move(field.reason));
  Result r;
  r.status = ParseStatus::Done;
  r.consumed = field.end;
  r.value.destination = std::move(field.destination);
  return r;
}

std::array<uint8_t, 2> encodeSocks5MethodChoice(bool noAuthOffered) {
  return {Socks5Version, noAuthOffered ? MethodNoAuth : MethodNoneAcceptable};
}

std::vector<uint8_t> encodeSocks5Reply(Socks5Reply reply, const Destination& bound) {
  std::vector<uint8_t> out{Socks5Version, static_cast<uint8_t>(reply), 0x00};
  appendAddress(out, bound);
  return out;
}

std::array<uint8_t, 8> encodeSocks4Reply(bool granted, const Destination& bound) {
  std::array<uint8_t, 8> out{0x00, granted ? Socks4Granted : Socks4Rejected,
                             static_cast<uint8_t>(bound.port >> 8), static_cast<uint8_t>(bound.port)};
  // The message has a fixed length with room for an IPv4 address alone; for a name or an IPv6
  // address the four bytes stay zero, while the port is sent regardless.
  if (!bound.isName() && bound.ip.is4()) std::copy_n(bound.ip.bytes().begin(), 4, out.begin() + 4);
  return out;
}

std::vector<uint8_t> encodeSocks5UdpHeader(const Destination& source) {
  // Two reserved bytes and fragment number 0, which marks the datagram as complete.
  std::vector<uint8_t> out{0x00, 0x00, 0x00};
  appendAddress(out, source);
  return out;
}

}  // namespace proxy
