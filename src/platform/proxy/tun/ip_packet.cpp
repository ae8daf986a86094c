// Header fields are read and written in network byte order through byte offsets, never by casting the
// buffer to a header structure, so nothing depends on the buffer's alignment.
#include "platform/proxy/tun/ip_packet.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/base/big_endian.hpp"
#include "platform/base/inet_checksum.hpp"

namespace proxy {

namespace {

// Takes apart raw IPv4 and IPv6 packets that carry TCP or UDP, readdresses them in place and
// builds packets to send back. parseIpPacket comes first: it checks the lengths and records the
// offsets that the rewrite and the two replies rely on, so they must get the packet it saw. The
// builders write a whole packet into the caller's buffer and return its length, or 0 when they
// cannot. They fill in the transport or ICMP checksum last, since it covers what was written
// before it.
constexpr size_t Ipv4MinimumHeader = 20;
constexpr size_t Ipv6Header = 40;
constexpr size_t UdpHeader = 8;
constexpr size_t TcpMinimumHeader = 20;
constexpr uint8_t HopLimit = 64;
constexpr size_t IcmpHeader = 8;
// The largest ICMP error: what every IPv4 host must take (RFC 1812 4.3.2.3), the IPv6 minimum MTU
// (RFC 4443 2.4).
constexpr size_t Ipv4ErrorLimit = 576;
constexpr size_t Ipv6ErrorLimit = 1280;

std::span<const uint8_t> addressBytes(const base::IpAddress& address) {
  return {address.bytes().data(), address.byteLength()};
}

}  // namespace

size_t hashEndpoints(const PacketEndpoint& client, const PacketEndpoint& destination) {
  const auto& a = client.address.bytes();
  const auto& b = destination.address.bytes();
  size_t hash = std::hash<std::string_view>()({reinterpret_cast<const char*>(a.data()), a.size()});
  hash = hash * 31 + std::hash<std::string_view>()({reinterpret_cast<const char*>(b.data()), b.size()});
  // Widened before the shift, since a port of 32768 or more would overflow an int. Client port
  // 50000 and destination port 443 give 3276800443.
  hash = hash * 31 + (size_t{client.port} << 16 | destination.port);
  return hash * 31 + (client.address.is4() ? 4 : 6);
}

std::optional<IpPacket> parseIpPacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  IpPacket parsed;
  const uint8_t* p = packet.data();
  const int version = p[0] >> 4;
  if (version == 4) {
    if (packet.size() < Ipv4MinimumHeader) return std::nullopt;
    // The low four bits count 32-bit words: 5 is the plain 20 bytes, 15 the longest header, 60.
    const size_t headerLength = size_t{static_cast<uint8_t>(p[0] & 0x0f)} * 4;
    parsed.length = base::loadBe16(p + 2);
    // The buffer may be longer than the packet; bytes after parsed.length are ignored. These
    // checks also keep the subtraction for transportRoom from going below zero.
    if (headerLength < Ipv4MinimumHeader || parsed.length < headerLength || parsed.length > packet.size()) {
      return std::nullopt;
    }
    // More fragments, or a fragment offset: only whole datagrams are carried.
    if ((base::loadBe16(p + 6) & 0x3fff) != 0) return std::nullopt;
    parsed.protocol = p[9];
    parsed.source.address = base::IpAddress::fromBytes(packet.subspan(12, 4));
    parsed.destination.address = base::IpAddress::fromBytes(packet.subspan(16, 4));
    parsed.transportOffset = headerLength;
  } else if (version == 6) {
    if (packet.size() < Ipv6Header) return std::nullopt;
    // This field leaves out the fixed header, unlike IPv4's total length: 60 here means a packet
    // of 100 bytes.
    parsed.length = Ipv6Header + base::loadBe16(p + 4);
    if (parsed.length > packet.size()) return std::nullopt;
    // An extension header shows up here as its own number, so a packet with one is turned away by
    // the protocol check below.
    parsed.protocol = p[6];
    parsed.source.address = base::IpAddress::fromBytes(packet.subspan(8, 16));
    parsed.destination.address = base::IpAddress::fromBytes(packet.subspan(24, 16));
    parsed.transportOffset = Ipv6Header;
  } else {
    return std::nullopt;
  }

  const size_t transportRoom = parsed.length - parsed.transportOffset;
  const uint8_t* t = p + parsed.transportOffset;
  if (parsed.protocol == IPPROTO_UDP) {
    // The UDP length must equal the room exactly, so the payload runs from payloadOffset to the
    // packet's end.
    if (transportRoom < UdpHeader || base::loadBe16(t + 4) != transportRoom) return std::nullopt;
    parsed.payloadOffset = parsed.transportOffset + UdpHeader;
  } else if (parsed.protocol == IPPROTO_TCP) {
    if (transportRoom < TcpMinimumHeader) return std::nullopt;
    // The high four bits count words again: 8 gives 32 bytes, of which 12 are options.
    const size_t headerLength = size_t{static_cast<uint8_t>(t[12] >> 4)} * 4;
    if (headerLength < TcpMinimumHeader || headerLength > transportRoom) return std::nullopt;
    parsed.payloadOffset = parsed.transportOffset + headerLength;
    parsed.tcpFlags = t[13];
  } else {
    return std::nullopt;
  }
  parsed.source.port = base::loadBe16(t);
  parsed.destination.port = base::loadBe16(t + 2);
  return parsed;
}

// The new endpoints must be of the packet's own family, because the address size comes from
// parsed. parsed itself is not updated and still names the old endpoints afterwards.
void rewriteEndpoints(std::span<uint8_t> packet, const IpPacket& parsed, const PacketEndpoint& source,
                      const PacketEndpoint& destination) {
  uint8_t* p = packet.data();
  uint8_t* t = p + parsed.transportOffset;
  const bool v4 = parsed.source.address.is4();
  const size_t sourceAt = v4 ? 12 : 8;
  const size_t addressLength = v4 ? 4 : 16;

  // The pseudo-header covers the addresses, so the transport checksum changes with them and the ports;
  // the IPv4 header checksum with the addresses alone.
  const uint64_t oldAddresses = base::checksumAdd({p + sourceAt, 2 * addressLength}, 0);
  // The old sums are taken before the fields are overwritten. The destination address follows the
  // source, so one run of 8 or 32 bytes covers both.
  const uint64_t oldPorts = base::checksumAdd({t, 4}, 0);
  std::memcpy(p + sourceAt, addressBytes(source.address).data(), addressLength);
  std::memcpy(p + sourceAt + addressLength, addressBytes(destination.address).data(), addressLength);
  base::storeBe16(t, source.port);
  base::storeBe16(t + 2, destination.port);
  const uint64_t newAddresses = base::checksumAdd({p + sourceAt, 2 * addressLength}, 0);
  const uint64_t newPorts = base::checksumAdd({t, 4}, 0);
  if (v4) base::storeBe16(p + 10, base::adjustedChecksum(base::loadBe16(p + 10), oldAddresses, newAddresses));

  const size_t checksumAt = parsed.protocol == IPPROTO_TCP ? 16 : 6;
  const uint16_t checksum = base::loadBe16(t + checksumAt);
  if (parsed.protocol == IPPROTO_UDP && v4 && checksum == 0) {
    // Sent without a checksum: stays so.
  } else {
    uint16_t updated = base::adjustedChecksum(checksum, oldAddresses + oldPorts, newAddresses + newPorts);
    // A computed zero is sent as 0xffff, its equal in ones' complement, because zero in UDP means
    // no checksum.
    if (parsed.protocol == IPPROTO_UDP && updated == 0) updated = 0xffff;
    base::storeBe16(t + checksumAt, updated);
  }
}

namespace {

// Writes the IP header of a packet from `source` to `destination` carrying `transportLength` bytes of
// `protocol`; returns the header's length.
size_t writeIpHeader(uint8_t* p, const PacketEndpoint& source, const PacketEndpoint& destination, uint8_t protocol,
                     size_t transportLength) {
  // The source's family decides the layout, so both addresses must share it, and p must have room
  // for the header.
  if (source.address.is4()) {
    std::memset(p, 0, Ipv4MinimumHeader);
    p[0] = 0x45;
    // Counts the header too: 108 bytes of transport give 128 here, while the IPv6 field below gets
    // 108.
    base::storeBe16(p + 2, static_cast<uint16_t>(Ipv4MinimumHeader + transportLength));
    base::storeBe16(p + 6, 0x4000);  // don't fragment
    p[8] = HopLimit;
    p[9] = protocol;
    std::memcpy(p + 12, addressBytes(source.address).data(), 4);
    std::memcpy(p + 16, addressBytes(destination.address).data(), 4);
    base::setIpv4Checksum(std::span(p, Ipv4MinimumHeader));
    return Ipv4MinimumHeader;
  }
  std::memset(p, 0, Ipv6Header);
  p[0] = 0x60;
  base::storeBe16(p + 4, static_cast<uint16_t>(transportLength));
  p[6] = protocol;
  p[7] = HopLimit;
  std::memcpy(p + 8, addressBytes(source.address).data(), 16);
  std::memcpy(p + 24, addressBytes(destination.address).data(), 16);
  return Ipv6Header;
}

// The TCP or UDP checksum of the whole packet, as it goes in the header.
uint16_t transportChecksum(std::span<const uint8_t> packet, size_t ipHeader, uint8_t protocol) {
  // The length comes from the span, so packet must end where the transport data ends, with the
  // addresses written and the checksum field zero.
  const size_t length = packet.size() - ipHeader;
  uint16_t checksum = static_cast<uint16_t>(
      ~base::checksumFold(base::checksumAdd(packet.subspan(ipHeader), base::pseudoHeaderSum(packet, protocol, length))));
  if (protocol == IPPROTO_UDP && checksum == 0) checksum = 0xffff;
  return checksum;
}

}  // namespace

size_t buildUdpPacket(std::span<uint8_t> out, const PacketEndpoint& source, const PacketEndpoint& destination,
                      std::span<const uint8_t> payload) {
  if (!source.address.valid() || source.address.is4() != destination.address.is4() || !destination.address.valid()) {
    return 0;
  }
  const bool v4 = source.address.is4();
  const size_t ipHeader = v4 ? Ipv4MinimumHeader : Ipv6Header;
  const size_t udpLength = UdpHeader + payload.size();
  const size_t total = ipHeader + udpLength;
  // The IPv4 length field counts its header and the IPv6 one does not, so the largest payloads are
  // 65507 and 65527 bytes. Checking here keeps the narrowing casts below from cutting a length
  // short.
  if (total > out.size() || (v4 ? total : udpLength) > 0xffff) return 0;

  uint8_t* p = out.data();
  writeIpHeader(p, source, destination, IPPROTO_UDP, udpLength);
  uint8_t* u = p + ipHeader;
  base::storeBe16(u, source.port);
  base::storeBe16(u + 2, destination.port);
  base::storeBe16(u + 4, static_cast<uint16_t>(udpLength));
  base::storeBe16(u + 6, 0);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(u + UdpHeader, payload.data(), payload.size());
  base::storeBe16(u + 6, transportChecksum(out.first(total), ipHeader, IPPROTO_UDP));
  return total;
}

size_t buildTcpReset(std::span<uint8_t> out, std::span<const uint8_t> packet, const IpPacket& parsed) {
  // A reset is not answered with another, or two ends could go on answering each other.
  if (parsed.protocol != IPPROTO_TCP || (parsed.tcpFlags & TcpRst) != 0 || parsed.payloadOffset > packet.size()) {
    return 0;
  }
  const size_t ipHeader = parsed.source.address.is4() ? Ipv4MinimumHeader : Ipv6Header;
  const size_t total = ipHeader + TcpMinimumHeader;
  if (total > out.size()) return 0;
  const uint8_t* t = packet.data() + parsed.transportOffset;
  // RFC 9293 3.10.7.1: a segment with ACK is answered by a reset at its acknowledgment number; one
  // without, by a reset that acknowledges everything it carried.
  const bool acked = (parsed.tcpFlags & TcpAck) != 0;
  // SYN and FIN each take one sequence number: a bare SYN at 1000 is acknowledged with 1001, and
  // 10 bytes with FIN at 1000 with 1011. The sum wraps at 32 bits, as sequence numbers do.
  const uint32_t carried = static_cast<uint32_t>(parsed.length - parsed.payloadOffset) +
                           ((parsed.tcpFlags & TcpSyn) ? 1 : 0) + ((parsed.tcpFlags & TcpFin) ? 1 : 0);
  // out must not overlap packet, whose sequence numbers are read after the new header is written.
  uint8_t* p = out.data();
  writeIpHeader(p, parsed.destination, parsed.source, IPPROTO_TCP, TcpMinimumHeader);
  uint8_t* r = p + ipHeader;
  std::memset(r, 0, TcpMinimumHeader);
  base::storeBe16(r, parsed.destination.port);
  base::storeBe16(r + 2, parsed.source.port);
  base::storeBe32(r + 4, acked ? base::loadBe32(t + 8) : 0);
  base::storeBe32(r + 8, acked ? 0 : base::loadBe32(t + 4) + carried);
  r[12] = (TcpMinimumHeader / 4) << 4;
  r[13] = acked ? TcpRst : TcpRst | TcpAck;
  base::storeBe16(r + 16, transportChecksum(out.first(total), ipHeader, IPPROTO_TCP));
  return total;
}

size_t buildPortUnreachable(std::span<uint8_t> out, std::span<const uint8_t> packet, const IpPacket& parsed) {
  const bool v4 = parsed.source.address.is4();
  const size_t ipHeader = v4 ? Ipv4MinimumHeader : Ipv6Header;
  // Quotes as much of the packet as fits the limit: at most 548 bytes for IPv4 and 1232 for IPv6.
  // A 1500-byte IPv4 packet gives an answer of 576 bytes, a 60-byte one an answer of 88.
  const size_t quoted = std::min({parsed.length, packet.size(), (v4 ? Ipv4ErrorLimit : Ipv6ErrorLimit) - ipHeader - IcmpHeader});
  const size_t icmpLength = IcmpHeader + quoted;
  const size_t total = ipHeader + icmpLength;
  if (total > out.size()) return 0;

  uint8_t* p = out.data();
  const uint8_t protocol = v4 ? uint8_t{IPPROTO_ICMP} : uint8_t{IPPROTO_ICMPV6};
  writeIpHeader(p, parsed.destination, parsed.source, protocol, icmpLength);
  uint8_t* icmp = p + ipHeader;
  // Clears the checksum field before it is summed, and the four bytes after it.
  std::memset(icmp, 0, IcmpHeader);
  icmp[0] = v4 ? 3 : 1;  // destination unreachable
  icmp[1] = v4 ? 3 : 4;  // port unreachable
  std::memcpy(icmp + IcmpHeader, packet.data(), quoted);
  const std::span<const uint8_t> answer = out.first(total);
  // ICMPv6 covers the pseudo-header as UDP does; ICMP for IPv4 covers its own message alone.
  const uint64_t start = v4 ? 0 : base::pseudoHeaderSum(answer, IPPROTO_ICMPV6, icmpLength);
  base::storeBe16(icmp + 2, static_cast<uint16_t>(~base::checksumFold(base::checksumAdd(answer.subspan(ipHeader), start))));
  return total;
}

}  // namespace proxy
