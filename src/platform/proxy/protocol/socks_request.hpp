// SOCKS5 and SOCKS4/4a as the proxy's inbound speaks them: parsers for what clients send (the SOCKS5
// greeting and request, the SOCKS4 and 4a request, the header of a SOCKS5 UDP datagram) and encoders
// for what the proxy answers. No authentication method other than "none" is spoken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/proxy/protocol/destination.hpp"
#include "platform/proxy/protocol/parse_result.hpp"

namespace proxy {

inline constexpr uint8_t Socks5Version = 0x05;
inline constexpr uint8_t Socks4Version = 0x04;

enum class SocksCommand : uint8_t { Connect = 0x01, Bind = 0x02, UdpAssociate = 0x03 };

// The REP field of a SOCKS5 reply.
enum class Socks5Reply : uint8_t {
  Succeeded = 0x00,
  GeneralFailure = 0x01,
  NotAllowed = 0x02,  // refused by a rule
  NetworkUnreachable = 0x03,
  HostUnreachable = 0x04,
  ConnectionRefused = 0x05,
  TtlExpired = 0x06,
  CommandNotSupported = 0x07,
  AddressTypeNotSupported = 0x08,
};

struct Socks5Greeting {
  bool noAuthOffered = false;  // method 0x00 is among those offered
};

struct SocksRequest {
  SocksCommand command = SocksCommand::Connect;
  Destination destination;  // a name (ATYP 3 or SOCKS4a) or an address
  std::string userId;       // SOCKS4 and 4a only
};

// A refused SOCKS5 request also says which reply to send before closing: "command not supported" for an
// unknown CMD, "address type not supported" for an unknown ATYP, "general failure" otherwise.
struct Socks5RequestResult : ParseResult<SocksRequest> {
  Socks5Reply reply = Socks5Reply::GeneralFailure;
};

struct Socks5UdpHeader {
  Destination destination;  // where the datagram goes, or where it came from
};

// Longest USERID of a SOCKS4 request and name of a SOCKS4a request, without their NUL.
inline constexpr std::size_t MaxSocks4UserId = 255;
inline constexpr std::size_t MaxSocks4Name = 255;

// VER, NMETHODS (at least one) and the methods.
ParseResult<Socks5Greeting> parseSocks5Greeting(std::span<const uint8_t> bytes);

// VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT. A name (ATYP 3) must not be empty; one that is an address
// literal gives an address destination.
Socks5RequestResult parseSocks5Request(std::span<const uint8_t> bytes);

// VN, CD (CONNECT or BIND), DSTPORT, DSTIP, USERID and NUL; with DSTIP 0.0.0.x (x != 0) the name and
// its NUL follow (SOCKS4a).
ParseResult<SocksRequest> parseSocks4Request(std::span<const uint8_t> bytes);

// The header at the start of a whole datagram: RSV (2), FRAG, ATYP, DST.ADDR, DST.PORT; `consumed` is
// where the payload starts. A datagram is never continued, so a short one is Invalid, and so is one
// with FRAG != 0: fragments are not reassembled and such a datagram is dropped.
ParseResult<Socks5UdpHeader> parseSocks5UdpHeader(std::span<const uint8_t> bytes);

// The answer to a greeting: "no authentication" when offered, else "no acceptable method" (0xFF),
// after which the proxy closes.
std::array<uint8_t, 2> encodeSocks5MethodChoice(bool noAuthOffered);

// VER, REP, RSV, ATYP, BND.ADDR, BND.PORT. `bound` is an address, or a name of at most 255 bytes;
// a destination that is neither encodes as 0.0.0.0 with its port.
std::vector<uint8_t> encodeSocks5Reply(Socks5Reply reply, const Destination& bound);

// VN 0, CD 0x5A (granted) or 0x5B (rejected or failed), DSTPORT, DSTIP: `bound`'s port, and its address
// when that is IPv4 (zeros otherwise).
std::array<uint8_t, 8> encodeSocks4Reply(bool granted, const Destination& bound = {});

// RSV, FRAG 0, ATYP, DST.ADDR, DST.PORT for a datagram from `source` to the client; the payload follows.
// `source` as for encodeSocks5Reply.
std::vector<uint8_t> encodeSocks5UdpHeader(const Destination& source);

}  // namespace proxy
