// IP packets of the capture: headers read from IPv4 and IPv6 TCP and UDP packets, anything else or
// anything whose lengths disagree refused, endpoints rewritten with checksums that a full computation
// confirms, and UDP packets and "port unreachable" answers built whole.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/proxy/tun/ip_packet.hpp"
#include "platform/base/big_endian.hpp"
#include "platform/base/inet_checksum.hpp"

namespace {

using proxy::IpPacket;
using proxy::PacketEndpoint;

PacketEndpoint endpoint(const char* address, uint16_t port) { return {base::parseIpAddress(address), port}; }

// A UDP packet built by the code under test, checked on its own terms below.
std::vector<uint8_t> udpPacket(const PacketEndpoint& from, const PacketEndpoint& to, const std::string& payload) {
  // The largest packet asked for in these tests is 40 + 8 + 2000 = 2048 bytes and fills the buffer
  // exactly. A longer payload would make buildUdpPacket() return 0, and the result would be an
  // empty vector.
  std::vector<uint8_t> out(2048);
  const size_t length = proxy::buildUdpPacket(out, from, to, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  out.resize(length);
  return out;
}

// A TCP segment with a 24-byte header (one MSS option) and `payload`, checksums computed in full here.
std::vector<uint8_t> tcpPacket(const PacketEndpoint& from, const PacketEndpoint& to, uint8_t flags,
                               const std::string& payload) {
  const bool v4 = from.address.is4();
  const size_t ip = v4 ? 20 : 40;
  const size_t tcp = 24;
  // Starts out all zero, and bytes not set below stay so, among them the acknowledgment number.
  // The zero checksum fields matter, since both sums must be taken with their own field at zero.
  std::vector<uint8_t> p(ip + tcp + payload.size());
  const size_t total = p.size();
  if (v4) {
    // Version 4 in the high half, and a header of 5 words of 4 bytes, 20 bytes without options, in
    // the low half.
    p[0] = 0x45;
    // The IPv4 length counts the header too, unlike the IPv6 payload length in the other branch.
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    std::copy_n(from.address.bytes().begin(), 4, p.begin() + 12);
    std::copy_n(to.address.bytes().begin(), 4, p.begin() + 16);
    // Must come after every other header field is set, since the checksum covers all 20 bytes.
    base::setIpv4Checksum(p);
  } else {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header: 24 + 5 = 29 for the payload "GET /". There
    // is no header checksum to fill in.
    p[4] = static_cast<uint8_t>((tcp + payload.size()) >> 8);
    p[5] = static_cast<uint8_t>(tcp + payload.size());
    p[6] = IPPROTO_TCP;
    p[7] = 64;
    std::copy_n(from.address.bytes().begin(), 16, p.begin() + 8);
    std::copy_n(to.address.bytes().begin(), 16, p.begin() + 24);
  }
  uint8_t* t = p.data() + ip;
  t[0] = static_cast<uint8_t>(from.port >> 8);
  t[1] = static_cast<uint8_t>(from.port);
  t[2] = static_cast<uint8_t>(to.port >> 8);
  t[3] = static_cast<uint8_t>(to.port);
  // Sets only the top byte, so the sequence number is 0x12000000.
  t[4] = 0x12;  // sequence number
  // The data offset is counted in 4-byte words in the high half of the byte: 24 / 4 = 6 gives
  // 0x60.
  t[12] = (tcp / 4) << 4;
  t[13] = flags;
  t[14] = 0xfa;  // window
  // Option kind 2 with a length of 4, then the value 0x05b4, 1460 bytes. It brings the header to
  // 24 bytes, so a parser that assumed 20 would report a wrong payload offset.
  t[20] = 2;  // MSS option
  t[21] = 4;
  t[22] = 0x05;
  t[23] = 0xb4;
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ip + tcp));
    // Sums the pseudo-header (addresses, protocol, segment length) and the whole segment, folds
    // the carries into 16 bits and inverts. The payload must already be in place, and t[16] and
    // t[17] still zero.
    const uint16_t sum = static_cast<uint16_t>(~base::checksumFold(base::checksumAdd(
      std::span(p).subspan(ip), base::pseudoHeaderSum(p, IPPROTO_TCP, tcp + payload.size()))));
  t[16] = static_cast<uint8_t>(sum >> 8);
  t[17] = static_cast<uint8_t>(sum);
  return p;
}

// Both checksums of a parsed packet agree with a computation over the whole packet.
void expectChecksumsRight(const std::vector<uint8_t>& packet, const IpPacket& parsed) {
  // Summing a header together with its own correct checksum gives 0xffff, so the field need not be
  // cleared first. IPv6 has no header checksum and skips this.
  if (parsed.source.address.is4()) {
    EXPECT_EQ(base::checksumFold(base::checksumAdd(std::span(packet).first(20), 0)), 0xffff);
  }
  // Limited to parsed.length, because bytes behind the IP packet are not part of the checksum.
  EXPECT_TRUE(base::transportChecksumValid(std::span(packet).first(parsed.length), parsed.transportOffset,
                                                         parsed.protocol));
}

TEST(IpPacket, ReadsAndRewritesEveryFamilyAndTransport) {
  const struct Row {
    const char* name;
    std::vector<uint8_t> packet;
    uint8_t protocol;
    PacketEndpoint from, to;
    // Where the payload starts from the packet's first byte: 20 + 24 = 44 for TCP over IPv4, 40 +
    // 24 = 64 over IPv6, and 28 or 48 for UDP with its 8-byte header.
    size_t payloadOffset;
    // Chosen to include ports 0 and 65535, so that the checksum change runs through carries. The
    // payloads "query" and "GET /" have 5 bytes, which also covers a sum over an odd length.
    PacketEndpoint newFrom, newTo;
  } rows[] = {
      {"tcp4 syn", tcpPacket(endpoint("172.19.0.1", 40000), endpoint("93.184.216.34", 443), proxy::TcpSyn, ""),
       IPPROTO_TCP, endpoint("172.19.0.1", 40000), endpoint("93.184.216.34", 443), 44,
       endpoint("172.19.0.2", 10001), endpoint("172.19.0.1", 7890)},
      {"tcp4 data", tcpPacket(endpoint("10.1.2.3", 65535), endpoint("255.255.255.254", 1), proxy::TcpAck, "hello, odd"),
       IPPROTO_TCP, endpoint("10.1.2.3", 65535), endpoint("255.255.255.254", 1), 44,
       endpoint("0.0.0.1", 0), endpoint("198.18.0.7", 65535)},
      {"tcp6 data", tcpPacket(endpoint("fdfe:dcba:9876::1", 51000), endpoint("2001:db8::5", 80), proxy::TcpAck, "GET /"),
       IPPROTO_TCP, endpoint("fdfe:dcba:9876::1", 51000), endpoint("2001:db8::5", 80), 64,
       endpoint("fdfe:dcba:9876::2", 10002), endpoint("fdfe:dcba:9876::1", 7890)},
      {"udp4", udpPacket(endpoint("172.19.0.1", 5353), endpoint("8.8.4.4", 53), "query"),
       IPPROTO_UDP, endpoint("172.19.0.1", 5353), endpoint("8.8.4.4", 53), 28,
       endpoint("8.8.4.4", 53), endpoint("172.19.0.1", 5353)},
      {"udp6 empty", udpPacket(endpoint("::1", 1), endpoint("ff02::fb", 5353), ""),
       IPPROTO_UDP, endpoint("::1", 1), endpoint("ff02::fb", 5353), 48,
       endpoint("2001:db8:ffff::", 65535), endpoint("fe80::1", 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy to rewrite; row.packet keeps the original bytes for the payload comparison at the
    // end.
    std::vector<uint8_t> packet = row.packet;
    auto parsed = proxy::parseIpPacket(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->protocol, row.protocol);
    EXPECT_EQ(parsed->source, row.from);
    EXPECT_EQ(parsed->destination, row.to);
    EXPECT_EQ(parsed->length, packet.size());
    EXPECT_EQ(parsed->payloadOffset, row.payloadOffset);
    expectChecksumsRight(packet, *parsed);

    proxy::rewriteEndpoints(packet, *parsed, row.newFrom, row.newTo);
    // Parsed afresh, since the earlier result still holds the old endpoints.
    const auto again = proxy::parseIpPacket(packet);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->source, row.newFrom);
    EXPECT_EQ(again->destination, row.newTo);
    // Full sums over the rewritten packet, so a checksum that was only adjusted for the changed
    // bytes has to agree with one computed from scratch.
    expectChecksumsRight(packet, *again);
    // The payload is untouched.
    EXPECT_TRUE(std::equal(packet.begin() + static_cast<long>(row.payloadOffset), packet.end(),
                           row.packet.begin() + static_cast<long>(row.payloadOffset)));
  }
}

TEST(IpPacket, AnIpv4DatagramWithoutChecksumStaysWithout) {
  std::vector<uint8_t> packet = udpPacket(endpoint("10.0.0.1", 1000), endpoint("10.0.0.2", 2000), "x");
  // Bytes 26 and 27 are the UDP checksum, 6 bytes into the header that starts at 20. Zero there
  // means, over IPv4, that the sender computed none. Adjusting it for new addresses would produce
  // a nonzero value that a receiver checks and finds wrong, so a rewrite has to leave it alone.
  packet[26] = packet[27] = 0;
  const auto parsed = proxy::parseIpPacket(packet);
  ASSERT_TRUE(parsed);
  proxy::rewriteEndpoints(packet, *parsed, endpoint("10.9.9.9", 1), endpoint("10.8.8.8", 2));
  EXPECT_EQ(packet[26], 0);
  EXPECT_EQ(packet[27], 0);
}

TEST(IpPacket, RefusesWhatIsNotAWholeTcpOrUdpPacket) {
  // 20 + 24 + 3 = 47 bytes, and the IPv6 datagram below is 40 + 8 + 3 = 51. The edits rely on
  // these layouts: p[32] is the TCP data offset at 20 + 12, and p[45] the low byte of the UDP
  // length at 40 + 5.
  const std::vector<uint8_t> tcp4 = tcpPacket(endpoint("10.0.0.1", 1), endpoint("10.0.0.2", 2), proxy::TcpSyn, "abc");
  const std::vector<uint8_t> udp6 = udpPacket(endpoint("fd00::1", 1), endpoint("fd00::2", 2), "abc");
  using Edit = std::function<void(std::vector<uint8_t>&)>;
  const struct Row {
    const char* name;
    const std::vector<uint8_t>* base;
    // Breaks one thing and keeps the rest consistent. A header length of 0x4f means 60 bytes, more
    // than the 47 there are; the truncated TCP header also has its total length set to 30, so that
    // the 10 bytes left for TCP are the only reason to refuse.
    Edit edit;
  } rows[] = {
      {"empty", &tcp4, [](auto& p) { p.clear(); }},
      {"version 5", &tcp4, [](auto& p) { p[0] = 0x55; }},
      {"IPv4 header shorter than 20", &tcp4, [](auto& p) { p[0] = 0x44; }},
      {"IPv4 header longer than the packet", &tcp4, [](auto& p) { p[0] = 0x4f; }},
      {"total length past the buffer", &tcp4, [](auto& p) { p[3] = static_cast<uint8_t>(p[3] + 1); }},
      {"total length inside the header", &tcp4, [](auto& p) { p[2] = 0; p[3] = 19; }},
      {"more fragments", &tcp4, [](auto& p) { p[6] = 0x20; }},
      {"a later fragment", &tcp4, [](auto& p) { p[6] = 0; p[7] = 1; }},
      {"ICMP", &tcp4, [](auto& p) { p[9] = IPPROTO_ICMP; }},
      {"TCP data offset under 20", &tcp4, [](auto& p) { p[32] = 4 << 4; }},
      {"TCP data offset past the packet", &tcp4, [](auto& p) { p[32] = 15 << 4; }},
      {"truncated TCP header", &tcp4, [](auto& p) { p.resize(30); p[2] = 0; p[3] = 30; }},
      {"IPv6 shorter than its header", &udp6, [](auto& p) { p.resize(39); }},
      {"IPv6 payload length past the buffer", &udp6, [](auto& p) { p[5] = static_cast<uint8_t>(p[5] + 1); }},
      {"IPv6 extension header", &udp6, [](auto& p) { p[6] = 0; }},
      {"UDP length disagreeing with IP", &udp6, [](auto& p) { p[45] = static_cast<uint8_t>(p[45] - 1); }},
      {"UDP header cut", &udp6, [](auto& p) { p.resize(44); p[4] = 0; p[5] = 4; }},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> packet = *row.base;
    // The untouched packet must parse first, which pins the refusal below on the edit.
    ASSERT_TRUE(proxy::parseIpPacket(packet)) << row.name;
    row.edit(packet);
    EXPECT_FALSE(proxy::parseIpPacket(packet)) << row.name;
  }
  // Bytes after the IP packet's own length (padding a link added) are not part of it.
  std::vector<uint8_t> padded = tcp4;
  // The buffer grows from 47 to 53 bytes while the IP total length still says 47, and the parser
  // must report the latter.
  padded.resize(padded.size() + 6);
  const auto parsed = proxy::parseIpPacket(padded);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->length, tcp4.size());
}

TEST(IpPacket, BuildsOnlyWhatFits) {
  std::vector<uint8_t> out(100);
  // 20 + 8 + 72 = 100 fills the buffer to the last byte over IPv4. Over IPv6 the same payload
  // needs 120 and is refused with 0.
  const std::string payload(72, 'x');
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  EXPECT_EQ(proxy::buildUdpPacket(out, endpoint("10.0.0.1", 1), endpoint("10.0.0.2", 2), bytes), 100u);
  EXPECT_EQ(proxy::buildUdpPacket(out, endpoint("fd00::1", 1), endpoint("fd00::2", 2), bytes), 0u);
  // One byte of payload would fit easily, so the 0 here comes from mixing address families, and on
  // the next line from endpoints without an address.
  EXPECT_EQ(proxy::buildUdpPacket(out, endpoint("10.0.0.1", 1), endpoint("fd00::2", 2), bytes.first(1)), 0u);
  EXPECT_EQ(proxy::buildUdpPacket(out, PacketEndpoint{}, PacketEndpoint{}, bytes.first(1)), 0u);
  // Larger than any IP packet, so that the buffer's size cannot be what refuses the next payload.
  std::vector<uint8_t> large(70000);
  // 65508 bytes: with 28 bytes of headers that makes 65536, one more than the 16-bit total length
  // can express. Dropping one byte gives 65535, the largest packet.
  const std::vector<uint8_t> tooLong(65535 - 28 + 1, 0);
  EXPECT_EQ(proxy::buildUdpPacket(large, endpoint("10.0.0.1", 1), endpoint("10.0.0.2", 2), tooLong), 0u);
  EXPECT_EQ(proxy::buildUdpPacket(large, endpoint("10.0.0.1", 1), endpoint("10.0.0.2", 2), std::span(tooLong).first(tooLong.size() - 1)),
            65535u);
}

// The answer to a refused datagram: ICMP or ICMPv6 from the datagram's destination to its source, its
// checksums right, quoting the datagram up to the size an error may have.
TEST(IpPacket, BuildsPortUnreachableAnswers) {
  const struct Case {
    const char* from;
    const char* to;
    size_t payload;
    // A short datagram is quoted whole, headers included: 20 + 8 + 5 = 33. A long one is cut so
    // that the answer, with its own IP header and 8 bytes of ICMP, stays within 576 bytes for IPv4
    // or 1280 for IPv6, which leaves 548 and 1232.
    size_t quoted;  // of the datagram
  } cases[] = {
      {"172.19.0.1", "10.200.0.2", 5, 20 + 8 + 5},
      {"172.19.0.1", "10.200.0.2", 1000, 576 - 20 - 8},
      {"fdfe:dcba:9876::1", "fd00:200::2", 5, 40 + 8 + 5},
      {"fdfe:dcba:9876::1", "fd00:200::2", 2000, 1280 - 40 - 8},
  };
  for (const Case& c : cases) {
    const auto datagram = udpPacket(endpoint(c.from, 40000), endpoint(c.to, 8083), std::string(c.payload, 'q'));
    const auto parsed = proxy::parseIpPacket(datagram);
    ASSERT_TRUE(parsed) << c.from;
    std::vector<uint8_t> out(2048);
    const size_t length = proxy::buildPortUnreachable(out, datagram, *parsed);
    const bool v4 = parsed->source.address.is4();
    const size_t ip = v4 ? 20 : 40;
    // Has to hold before the rest runs: the comparisons below index into the answer and would read
    // outside it if nothing had been built.
    ASSERT_EQ(length, ip + 8 + c.quoted) << c.from << " " << c.payload;
    out.resize(length);
    EXPECT_EQ(out[0] >> 4, v4 ? 4 : 6);
    EXPECT_EQ(v4 ? out[9] : out[6], v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
    // The IPv4 field holds the length of the whole answer, the IPv6 field only what follows the
    // 40-byte header.
    EXPECT_EQ(v4 ? size_t{out[2]} << 8 | out[3] : size_t{out[4]} << 8 | out[5], v4 ? length : length - ip);
    const size_t addressLength = v4 ? 4 : 16;
    // The destination address follows the source directly in both families, so this offset plus
    // one address length finds it.
    const size_t sourceAt = v4 ? 12 : 8;
    // The addresses are swapped: the answer comes from where the datagram was going and returns to
    // its sender.
    EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(sourceAt), out.begin() + static_cast<long>(sourceAt + addressLength),
                           parsed->destination.address.bytes().begin()));
    EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(sourceAt + addressLength),
                           out.begin() + static_cast<long>(sourceAt + 2 * addressLength), parsed->source.address.bytes().begin()));
    EXPECT_EQ(out[ip], v4 ? 3 : 1) << "destination unreachable";
    EXPECT_EQ(out[ip + 1], v4 ? 3 : 4) << "port unreachable";
    // Compares up to the end of the answer, not of the datagram, so a cut quote passes as long as
    // it is the datagram's beginning.
    EXPECT_TRUE(std::equal(out.begin() + static_cast<long>(ip + 8), out.end(), datagram.begin()));
    if (v4) {
      EXPECT_EQ(base::checksumFold(base::checksumAdd(std::span(out).first(20), 0)), 0xffff);
      // The ICMP checksum covers the message alone, so its sum starts at 0. ICMPv6 includes a
      // pseudo-header with the addresses, which is why the other branch uses the transport check.
      EXPECT_EQ(base::checksumFold(base::checksumAdd(std::span(out).subspan(20), 0)), 0xffff);
    } else {
      EXPECT_TRUE(base::transportChecksumValid(out, ip, IPPROTO_ICMPV6));
    }
    // One byte too few must give 0 and not a shortened answer.
    std::vector<uint8_t> small(length - 1);
    EXPECT_EQ(proxy::buildPortUnreachable(small, datagram, *parsed), 0u) << "only what fits";
  }
}

// A segment of a connection nobody knows is answered by a reset a TCP would accept: at the segment's
// acknowledgment number when it has one, else acknowledging all it carried (SYN and FIN count one).
TEST(IpPacket, BuildsResetsToUnknownSegments) {
  const struct Case {
    const char* from;
    const char* to;
    uint8_t flags;
    std::string payload;
    uint32_t seq;      // of the reset; 0 when it acknowledges instead
    uint32_t ack;      // of the reset; 0 when it carries none
    uint8_t answered;  // the reset's flags; 0: no reset at all
  } cases[] = {
      {"172.19.0.1", "10.200.0.2", proxy::TcpAck, "hello", 5000, 0, proxy::TcpRst},
      {"172.19.0.1", "10.200.0.2", proxy::TcpSyn, "", 0, 1001, proxy::TcpRst | proxy::TcpAck},
      {"fdfe:dcba:9876::1", "fd00:200::2", proxy::TcpFin, "bye", 0, 1004, proxy::TcpRst | proxy::TcpAck},
      {"fdfe:dcba:9876::1", "fd00:200::2", proxy::TcpFin | proxy::TcpAck, "", 5000, 0, proxy::TcpRst},
      {"172.19.0.1", "10.200.0.2", proxy::TcpRst | proxy::TcpAck, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto segment = tcpPacket(endpoint(c.from, 40000), endpoint(c.to, 8080), c.flags, c.payload);
    auto parsed = proxy::parseIpPacket(segment);
    ASSERT_TRUE(parsed) << c.from;
    // Overwrites the sequence number with 1000 and the acknowledgment number with 5000, which the
    // table's results are based on. A SYN without payload gives 1000 + 1 = 1001; a FIN with "bye"
    // gives 1000 + 3 + 1 = 1004. The segment's own checksum is not renewed, and nothing here
    // checks it.
    base::storeBe32(segment.data() + parsed->transportOffset + 4, 1000);
    base::storeBe32(segment.data() + parsed->transportOffset + 8, 5000);
    std::vector<uint8_t> out(100);
    const size_t length = proxy::buildTcpReset(out, segment, *parsed);
    // Answering a reset with a reset could keep two ends replying to each other without end.
    if (c.answered == 0) {
      EXPECT_EQ(length, 0u) << "a reset is never answered";
      // There is no packet to examine, and length - 1 further down would wrap around from 0.
      continue;
    }
    out.resize(length);
    // Going through the parser shows that the reset is a whole packet with consistent lengths
    // before its fields are read.
    const auto reset = proxy::parseIpPacket(out);
    ASSERT_TRUE(reset) << c.from << " " << int{c.flags};
    EXPECT_EQ(reset->source, parsed->destination);
    EXPECT_EQ(reset->destination, parsed->source);
    EXPECT_EQ(reset->tcpFlags, c.answered);
    EXPECT_EQ(base::loadBe32(out.data() + reset->transportOffset + 4), c.seq);
    // When the reset carries no acknowledgment the field must be 0, not a leftover from the
    // segment; the same holds for the sequence number above when it does acknowledge.
    EXPECT_EQ(base::loadBe32(out.data() + reset->transportOffset + 8), c.ack);
    EXPECT_TRUE(base::transportChecksumValid(out, reset->transportOffset, IPPROTO_TCP));
    if (reset->source.address.is4()) {
      EXPECT_EQ(base::checksumFold(base::checksumAdd(std::span(out).first(20), 0)), 0xffff);
    }
    std::vector<uint8_t> small(length - 1);
    EXPECT_EQ(proxy::buildTcpReset(small, segment, *parsed), 0u) << "only what fits";
  }
}

}  // namespace
