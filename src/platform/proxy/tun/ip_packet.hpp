// IP packets as the capture's TUN interface carries them: the endpoints and lengths of an IPv4 or IPv6
// packet carrying TCP or UDP, a flow's endpoints rewritten in place with every checksum kept right, and
// UDP packets, TCP resets and "port unreachable" answers built from scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/base/ip_address.hpp"

namespace proxy {

struct PacketEndpoint {
  base::IpAddress address;
  uint16_t port = 0;

  bool operator==(const PacketEndpoint&) const = default;
};

// A hash of a flow's two ends, for the capture's flow tables.
size_t hashEndpoints(const PacketEndpoint& client, const PacketEndpoint& destination);

struct IpPacket {
  uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  PacketEndpoint source;
  PacketEndpoint destination;
  size_t length = 0;           // the IP packet's own length; bytes after it in the buffer are not part of it
  size_t transportOffset = 0;  // where the TCP or UDP header starts
  size_t payloadOffset = 0;    // where the transport payload starts
  uint8_t tcpFlags = 0;        // TCP only: FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10, ...
};

inline constexpr uint8_t TcpFin = 0x01, TcpSyn = 0x02, TcpRst = 0x04, TcpAck = 0x10;

// The headers of `packet`, or nothing unless it is a whole IPv4 or IPv6 packet (not a fragment, IPv6
// without extension headers) carrying TCP or UDP, with header and total lengths that agree with each
// other and with the buffer.
std::optional<IpPacket> parseIpPacket(std::span<const uint8_t> packet);

// Gives the parsed packet new endpoints of its own family: the addresses in the IP header, the ports in
// the transport header. The IPv4 header checksum and the TCP or UDP checksum are adjusted for the
// change (RFC 1624) rather than computed again, so the cost does not grow with the payload; an IPv4
// UDP datagram sent without a checksum stays without one.
void rewriteEndpoints(std::span<uint8_t> packet, const IpPacket& parsed, const PacketEndpoint& source,
                      const PacketEndpoint& destination);

// Writes into `out` an IP packet (IPv4 or IPv6 after the endpoints' family, hop limit 64) carrying a
// UDP datagram with `payload`, its checksums complete. Returns the packet's length, or 0 when the
// endpoints' families differ or are unset, or the packet would not fit `out` or 65535 bytes.
size_t buildUdpPacket(std::span<uint8_t> out, const PacketEndpoint& source, const PacketEndpoint& destination,
                      std::span<const uint8_t> payload);

// Writes into `out` the TCP reset that answers the TCP `packet` that `parsed` describes, from the
// packet's destination to its source, as a host without the connection would answer. Returns its
// length, or 0 for a packet that is itself a reset or when it would not fit `out`.
size_t buildTcpReset(std::span<uint8_t> out, std::span<const uint8_t> packet, const IpPacket& parsed);
// Writes into `out` the ICMP (IPv4) or ICMPv6 "port unreachable" answer to the UDP `packet` that
// `parsed` describes, from the packet's destination address to its source, quoting as much of the packet
// as an error may carry (576 bytes in all for IPv4, 1280 for IPv6). Returns the answer's length, or 0
// when it would not fit `out`.
size_t buildPortUnreachable(std::span<uint8_t> out, std::span<const uint8_t> packet, const IpPacket& parsed);

}  // namespace proxy
