// Segmentation of the large packets a TUN adapter with offloads hands over, and the merging of TCP
// segments written back to it: header fields, checksums (checked by an independent implementation
// here) and payload bytes of every resulting packet.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/inet_checksum.hpp"
#include "platform/wireguard/offload.hpp"

namespace {

using namespace wireguard::offload;
using base::checksumAdd;
using base::checksumFold;
using base::pseudoHeaderSum;
using base::setIpv4Checksum;
using base::transportChecksumValid;
using Bytes = std::vector<uint8_t>;

// Bits of the TCP flags byte, at offset 13 of the TCP header. Psh, Fin and Cwr are the ones that
// may not simply be repeated in every segment when a packet is split.
constexpr uint8_t Fin = 0x01, Syn = 0x02, Psh = 0x08, Ack = 0x10, Cwr = 0x80;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t{be16(p)} << 16 | be16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// RFC 1071 over a byte string, written apart from the code under test.
uint16_t internetChecksum(const Bytes& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte counts as the high half of a word whose low half is zero.
    sum += static_cast<uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    // Adds the carry back at once, which keeps the sum within 16 bits: 0xffff + 0x0001 = 0x10000
    // becomes 0x0001.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  // Over data that already holds its right checksum the sum is 0xffff and the result 0. The two
  // validity checks below test for that, while build uses the result as the value to store.
  return static_cast<uint16_t>(~sum);
}

// Enough for the packets made here, which have neither IPv4 options nor IPv6 extension headers.
size_t ipHeaderLength(const Bytes& packet) { return (packet[0] >> 4) == 4 ? 20 : 40; }

bool ipv4HeaderValid(const Bytes& packet) { return internetChecksum(Bytes(packet.begin(), packet.begin() + 20)) == 0; }

// The transport checksum over the pseudo-header and the transport bytes is right.
bool transportValid(const Bytes& packet, uint8_t protocol) {
  const size_t ip = ipHeaderLength(packet);
  const size_t length = packet.size() - ip;
  Bytes pseudo;
  if (ip == 20) {
    // IPv4 pseudo-header, 12 bytes: both addresses, a zero, the protocol and the 16-bit transport
    // length.
    pseudo.assign(packet.begin() + 12, packet.begin() + 20);
    pseudo.insert(pseudo.end(), {0, protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    // IPv6 pseudo-header, 40 bytes: both addresses, a 32-bit length whose upper half stays zero
    // here, three zeros and the protocol.
    pseudo.assign(packet.begin() + 8, packet.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, protocol});
  }
  pseudo.insert(pseudo.end(), packet.begin() + static_cast<std::ptrdiff_t>(ip), packet.end());
  return internetChecksum(pseudo) == 0;
}

// Payload byte for stream position `seq`, so that any segment's bytes can be checked by its sequence.
uint8_t streamByte(uint32_t seq) { return static_cast<uint8_t>(seq * 7 + 3); }

// Recipe for one packet. The defaults give a plain ACK segment over IPv4, so a test case names
// just what differs. Designated initializers must follow the order of the fields.
struct Segment {
  int version = 4;
  // Also selects the payload bytes through streamByte, for UDP too, where no sequence number is
  // sent.
  uint32_t seq = 1000;
  uint8_t flags = Ack;
  size_t payload = 100;
  // Must be a multiple of 4 bytes long, as the TCP header length is stored in 32-bit words.
  Bytes options;
  uint16_t sourcePort = 40000;
  uint16_t ipId = 0x1234;
  bool badChecksum = false;
  // IP protocol number: 6 is TCP, 17 is UDP.
  uint8_t protocol = 6;
};

// A TCP (or UDP) packet with correct lengths and checksums.
Bytes build(const Segment& s) {
  const size_t ip = s.version == 4 ? 20 : 40;
  const size_t transport = s.protocol == 6 ? 20 + s.options.size() : 8;
  Bytes p(ip + transport + s.payload, 0);
  if (s.version == 4) {
    // Version 4 and a header of five 32-bit words, 20 bytes.
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    put16(&p[4], s.ipId);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.protocol;
    const uint8_t addresses[8] = {10, 201, 0, 1, 10, 201, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    // Comes after the other header fields, while bytes 10 and 11 are still zero, since the sum
    // covers them all.
    put16(&p[10], internetChecksum(Bytes(p.begin(), p.begin() + 20)));
  } else {
    p[0] = 0x60;
    // Unlike the IPv4 total length, the IPv6 length leaves out the 40-byte header.
    put16(&p[4], static_cast<uint16_t>(p.size() - 40));
    p[6] = s.protocol;
    p[7] = 64;
    p[8] = 0xfd;
    p[9] = 0x01;
    p[23] = 1;
    p[24] = 0xfd;
    p[25] = 0x01;
    p[39] = 2;
  }
  uint8_t* t = &p[ip];
  put16(t, s.sourcePort);
  put16(t + 2, 5001);
  if (s.protocol == 6) {
    put32(t + 4, s.seq);
    put32(t + 8, 777);
    // Header length in 32-bit words, in the upper four bits: with 12 option bytes, 32 / 4 = 8
    // gives 0x80.
    t[12] = static_cast<uint8_t>(transport / 4 << 4);
    t[13] = s.flags;
    put16(t + 14, 500);
    if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
  } else {
    put16(t + 4, static_cast<uint16_t>(transport + s.payload));
  }
  for (size_t i = 0; i < s.payload; ++i) p[ip + transport + i] = streamByte(s.seq + static_cast<uint32_t>(i));
  // Where the checksum sits inside the transport header: byte 16 for TCP, byte 6 for UDP.
  const size_t field = s.protocol == 6 ? 16 : 6;
  put16(&p[ip + field], 0);
  // Compute over the packet with a zero field: fill the field so the whole sums to zero.
  Bytes pseudo;
  const size_t length = p.size() - ip;
  if (ip == 20) {
    pseudo.assign(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, s.protocol, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    pseudo.assign(p.begin() + 8, p.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 0, s.protocol});
  }
  pseudo.insert(pseudo.end(), p.begin() + static_cast<std::ptrdiff_t>(ip), p.end());
  // Flipping one bit of the right value is enough to make the packet fail verification.
  put16(&p[ip + field], static_cast<uint16_t>(internetChecksum(pseudo) ^ (s.badChecksum ? 0x0100 : 0)));
  return p;
}

TEST(OffloadChecksum, KnownIpv4Header) {
  // The header from RFC 1071's usual worked example: 4500 0073 0000 4000 4011 .... c0a8 0001 c0a8 00c7.
  Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x12, 0x34, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  // The field starts out as 0x1234, so the old content must not enter the sum. The other words add
  // up to 0x2479c, which folds to 0x479e, and its complement is 0xb861.
  setIpv4Checksum(header);
  EXPECT_EQ(be16(&header[10]), 0xb861);
  EXPECT_TRUE(transportChecksumValid(build({}), 20, 6));
  EXPECT_FALSE(transportChecksumValid(build({.badChecksum = true}), 20, 6));
  EXPECT_TRUE(transportChecksumValid(build({.version = 6, .payload = 33}), 40, 6));  // odd length
}

// Output buffers for split. Each packet is written `offset` bytes into its slot, with sizes[i]
// giving its length. The spans point into storage, so storage must not be resized, nor a copy of
// the object used in place of the original.
struct Slots {
  explicit Slots(size_t count, size_t size = 2048, size_t at = 16) : offset(at), storage(count, Bytes(size)) {
    for (Bytes& b : storage) spans.emplace_back(b);
    sizes.resize(count);
  }
  // Meaningful only for a slot that split has filled; before that the size is zero.
  Bytes packet(size_t i) const {
    return Bytes(storage[i].begin() + static_cast<std::ptrdiff_t>(offset),
                 storage[i].begin() + static_cast<std::ptrdiff_t>(offset + sizes[i]));
  }
  size_t offset;
  std::vector<Bytes> storage;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

// The offload header that would accompany the packet described by `s`. For TCP over IPv4 without
// options the header length is 40, and the checksum starts at byte 20 with its field 16 further
// on, at byte 36 of the packet.
VirtioHeader gsoHeader(const Segment& s, size_t gsoSize) {
  VirtioHeader h;
  h.flags = NeedsChecksum;
  const size_t ip = s.version == 4 ? 20 : 40;
  h.gsoType = s.protocol == 17 ? GsoUdpL4 : (s.version == 4 ? GsoTcp4 : GsoTcp6);
  h.headerLength = static_cast<uint16_t>(ip + (s.protocol == 6 ? 20 + s.options.size() : 8));
  // Payload bytes per segment, headers not counted.
  h.gsoSize = static_cast<uint16_t>(gsoSize);
  h.checksumStart = static_cast<uint16_t>(ip);
  h.checksumOffset = s.protocol == 6 ? 16 : 6;
  return h;
}

TEST(OffloadSplit, SegmentsCarryTheirOwnHeadersAndChecksums) {
  // Two one-byte fillers and a 10-byte timestamp option, 12 bytes together, which keeps the header
  // length a multiple of 4.
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
  struct Case {
    const char* name;
    Segment packet;
    size_t gsoSize;
    size_t segments;
  };
  // Segment counts are the payload divided by the segment size, rounded up: 3000 at 1368 gives
  // 1368, 1368 and 264, while 2736 gives exactly two with no empty third. The wrapping case starts
  // 256 below 2^32, so its second segment begins at sequence 744.
  const Case cases[] = {
      {"TCP over IPv4, last segment short", {.flags = Ack | Psh | Fin | Cwr, .payload = 3000}, 1368, 3},
      {"TCP over IPv4, exact multiple", {.payload = 2736}, 1368, 2},
      {"TCP over IPv6 with timestamps", {.version = 6, .flags = Ack | Psh, .payload = 4000, .options = timestamps}, 1336, 3},
      {"TCP, one segment", {.payload = 500}, 1368, 1},
      {"TCP, sequence wraps", {.seq = 0xffffff00u, .payload = 2000}, 1000, 2},
      {"UDP over IPv4", {.payload = 2500, .protocol = 17}, 1200, 3},
      {"UDP over IPv6", {.version = 6, .payload = 1201, .protocol = 17}, 1200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = build(c.packet);
    Slots out(8);
    // The input carries a finished checksum where the kernel would leave a partial one, so the
    // segments only verify if split computes theirs without building on the old field.
    const int n = split(gsoHeader(c.packet, c.gsoSize), input, out.spans, out.sizes, out.offset);
    ASSERT_EQ(n, static_cast<int>(c.segments));
    const bool tcp = c.packet.protocol == 6;
    const size_t ip = c.packet.version == 4 ? 20 : 40;
    const size_t headers = ip + (tcp ? 20 + c.packet.options.size() : 8);
    size_t covered = 0;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const Bytes p = out.packet(static_cast<size_t>(i));
      const size_t payload = p.size() - headers;
      // Every segment is full except possibly the last, which takes what remains.
      EXPECT_EQ(payload, std::min(c.gsoSize, c.packet.payload - covered));
      if (c.packet.version == 4) {
        EXPECT_EQ(be16(&p[2]), p.size());
        // The IPv4 identification goes up by one per segment: 0x1234, 0x1235, 0x1236.
        EXPECT_EQ(be16(&p[4]), static_cast<uint16_t>(c.packet.ipId + i));
        EXPECT_TRUE(ipv4HeaderValid(p));
      } else {
        EXPECT_EQ(be16(&p[4]) + 40u, p.size());
      }
      EXPECT_TRUE(transportValid(p, c.packet.protocol));
      // Unsigned arithmetic wraps just as TCP sequence numbers do. For UDP this is only the
      // position in the payload pattern.
      const uint32_t seq = c.packet.seq + static_cast<uint32_t>(covered);
      if (tcp) {
        EXPECT_EQ(be32(&p[ip + 4]), seq);
        const bool last = i + 1 == n;
        // PSH and FIN belong to the end of the data and stay on the last segment; CWR is a
        // one-time signal and stays on the first. Flags 0x99 over three segments become 0x90, 0x10
        // and 0x19.
        const uint8_t expected = static_cast<uint8_t>(
            (c.packet.flags & ~(Psh | Fin | Cwr)) | (last ? c.packet.flags & (Psh | Fin) : 0) | (i == 0 ? c.packet.flags & Cwr : 0));
        EXPECT_EQ(p[ip + 13], expected);
        EXPECT_TRUE(std::equal(c.packet.options.begin(), c.packet.options.end(), p.begin() + static_cast<std::ptrdiff_t>(ip + 20)));
      } else {
        // Each datagram states its own length, UDP header included.
        EXPECT_EQ(be16(&p[ip + 4]), p.size() - ip);
      }
      for (size_t k = 0; k < payload; ++k) {
        ASSERT_EQ(p[headers + k], streamByte(seq + static_cast<uint32_t>(k))) << "payload byte " << k;
      }
      covered += payload;
    }
    // Together with the per-byte checks this shows that nothing was lost or repeated between
    // segments.
    EXPECT_EQ(covered, c.packet.payload);
  }
}

TEST(OffloadSplit, PlainPacketIsCopiedWithItsChecksumCompleted) {
  const Segment s{.payload = 77};
  const Bytes expected = build(s);
  Bytes input = expected;
  // As the kernel hands it over: the field holds the folded pseudo-header sum, the rest is to be summed.
  const uint64_t pseudo = pseudoHeaderSum(input, 6, input.size() - 20);
  // Byte 36 is the 20-byte IP header plus the checksum's offset of 16 in the TCP header.
  put16(&input[36], checksumFold(pseudo));
  VirtioHeader h;
  h.flags = NeedsChecksum;
  h.checksumStart = 20;
  h.checksumOffset = 16;
  Slots out(1);
  ASSERT_EQ(split(h, input, out.spans, out.sizes, out.offset), 1);
  // The completed checksum must equal the one build computed, so the whole packet matches, not
  // just its payload.
  EXPECT_EQ(out.packet(0), expected);

  // Without the flag the packet goes through untouched.
  Bytes untouched = build({.badChecksum = true});
  ASSERT_EQ(split(VirtioHeader{}, untouched, out.spans, out.sizes, out.offset), 1);
  EXPECT_EQ(out.packet(0), build({.badChecksum = true}));
}

TEST(OffloadSplit, RefusesHeadersThatDoNotFitAndBatchesTooSmall) {
  // At a segment size of 1000 this packet makes three segments of 1040 bytes each; the cases below
  // each spoil one condition of that split.
  const Segment s{.payload = 3000};
  struct Case {
    const char* name;
    VirtioHeader header;
    size_t slots;
    size_t slotSize;
    int expected;
  };
  VirtioHeader zeroSize = gsoHeader(s, 1000);
  zeroSize.gsoSize = 0;
  VirtioHeader wrongFamily = gsoHeader(s, 1000);
  wrongFamily.gsoType = GsoTcp6;
  VirtioHeader beyond = gsoHeader(s, 1000);
  // Past the end of the packet, which is 3040 bytes long.
  beyond.checksumStart = 4000;
  VirtioHeader unknown = gsoHeader(s, 1000);
  unknown.gsoType = 3;  // UFO, never asked for
  // Malformed headers give -EINVAL, while too little output space gives -ENOBUFS: two slots cannot
  // take three segments, nor can a 600-byte slot take 1040 bytes.
  const Case cases[] = {
      {"segment size zero", zeroSize, 8, 2048, -EINVAL},
      {"IPv6 segmentation of an IPv4 packet", wrongFamily, 8, 2048, -EINVAL},
      {"headers beyond the packet", beyond, 8, 2048, -EINVAL},
      {"unknown segmentation", unknown, 8, 2048, -EINVAL},
      {"more segments than slots", gsoHeader(s, 1000), 2, 2048, -ENOBUFS},
      {"slots smaller than a segment", gsoHeader(s, 1000), 8, 600, -ENOBUFS},
  };
  for (const Case& c : cases) {
    Bytes input = build(s);
    Slots out(c.slots, c.slotSize);
    EXPECT_EQ(split(c.header, input, out.spans, out.sizes, out.offset), c.expected) << c.name;
  }
}

// What the kernel makes of a merged group: the first packet's headers, every payload appended, and the
// checksum completed from the pseudo-header sum left in the field.
Bytes assemble(const Coalescer& plan, const Merged& group, const std::vector<Bytes>& packets) {
  // Must be read after planning, since the plan rewrites header fields of a group's first packet
  // in place.
  Bytes out = packets[group.first];
  // A half-open range into the followers list that all groups share; it is empty for a packet
  // written alone.
  for (size_t i = group.restBegin; i < group.restEnd; ++i) {
    const Bytes& p = packets[plan.followers()[i]];
    // Followers lose their headers and add payload only.
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(group.headerLength), p.end());
  }
  if (group.header.flags & NeedsChecksum) {
    const size_t start = group.header.checksumStart;
    // The sum runs over the field too, which brings in the pseudo-header part left there; the
    // complement is then the final checksum.
    const uint16_t sum = static_cast<uint16_t>(~checksumFold(checksumAdd(std::span(out).subspan(start), 0)));
    put16(&out[start + group.header.checksumOffset], sum);
  }
  return out;
}

TEST(OffloadCoalesce, MergesOnlyContiguousPlainSegmentsOfOneFlow) {
  // The two option sets differ only in the timestamp value, 5 against 6.
  const Bytes timestampsA = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
  const Bytes timestampsB = {1, 1, 8, 10, 0, 0, 0, 6, 0, 0, 0, 9};
  struct Case {
    const char* name;
    std::vector<Segment> packets;
    std::vector<std::vector<size_t>> groups;  // packet indices per written packet, in write order
  };
  // A segment joins when it starts where the group ends and is no larger than the first: after
  // sequence 0 with 100 bytes only 100 fits, so 150 opens a new group. In the limit case two
  // payloads make 60040 bytes with headers, and a third would make 90040, more than the 16-bit IP
  // length can hold.
  const std::vector<Case> cases = {
      {"three in a row", {{.seq = 0}, {.seq = 100}, {.seq = 200}}, {{0, 1, 2}}},
      {"IPv6 with timestamps", {{.version = 6, .seq = 0, .options = timestampsA}, {.version = 6, .seq = 100, .options = timestampsA}}, {{0, 1}}},
      {"sequence gap", {{.seq = 0}, {.seq = 150}, {.seq = 250}}, {{0}, {1, 2}}},
      {"retransmission repeats a sequence", {{.seq = 0}, {.seq = 0}}, {{0}, {1}}},
      {"PSH ends the group", {{.seq = 0}, {.seq = 100, .flags = Ack | Psh}, {.seq = 200}}, {{0, 1}, {2}}},
      {"short segment ends the group", {{.seq = 0}, {.seq = 100, .payload = 40}, {.seq = 140}}, {{0, 1}, {2}}},
      {"larger segment does not join", {{.seq = 0, .payload = 50}, {.seq = 50}}, {{0}, {1}}},
      {"FIN is not merged, nor what follows it", {{.seq = 0}, {.seq = 100, .flags = Ack | Fin}, {.seq = 200}}, {{0}, {1}, {2}}},
      {"SYN is written alone", {{.seq = 0, .flags = Syn, .payload = 0}, {.seq = 1}}, {{0}, {1}}},
      {"options differ", {{.seq = 0, .options = timestampsA}, {.seq = 100, .options = timestampsB}}, {{0}, {1}}},
      {"bad checksum is left to the kernel", {{.seq = 0}, {.seq = 100, .badChecksum = true}, {.seq = 200}}, {{0}, {1}, {2}}},
      {"two flows interleaved", {{.seq = 0}, {.seq = 0, .sourcePort = 1}, {.seq = 100}, {.seq = 100, .sourcePort = 1}}, {{0, 2}, {1, 3}}},
      {"UDP untouched", {{.payload = 100, .protocol = 17}, {.payload = 100, .protocol = 17}}, {{0}, {1}}},
      {"64 KiB limit", {{.seq = 0, .payload = 30000}, {.seq = 30000, .payload = 30000}, {.seq = 60000, .payload = 30000}}, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> packets;
    for (const Segment& s : c.packets) packets.push_back(build(s));
    // Kept because the plan may edit the packets through the spans; a lone packet is compared with
    // this copy to show that it was left alone.
    const std::vector<Bytes> originals = packets;
    std::vector<std::span<uint8_t>> spans(packets.begin(), packets.end());
    Coalescer plan;
    plan.plan(spans);
    // Must hold before the loop, which indexes both lists with the same number.
    ASSERT_EQ(plan.groups().size(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      SCOPED_TRACE(g);
      const Merged& group = plan.groups()[g];
      // Rebuilds the group's packet indices, first packet then followers, which also checks their
      // order.
      std::vector<size_t> members = {group.first};
      for (size_t i = group.restBegin; i < group.restEnd; ++i) members.push_back(plan.followers()[i]);
      EXPECT_EQ(members, c.groups[g]);
      const Bytes merged = assemble(plan, group, packets);
      if (members.size() == 1) {
        EXPECT_EQ(group.header.gsoType, GsoNone);
        EXPECT_EQ(merged, originals[group.first]);  // written as it came
        continue;
      }
      const Segment& first = c.packets[members.front()];
      const size_t ip = first.version == 4 ? 20 : 40;
      EXPECT_EQ(group.header.gsoType, first.version == 4 ? GsoTcp4 : GsoTcp6);
      // The first payload sets the segment size; a shorter one may only come last, which is why a
      // short segment ends its group.
      EXPECT_EQ(group.header.gsoSize, first.payload);
      EXPECT_EQ(group.header.headerLength, ip + 20 + first.options.size());
      if (first.version == 4) {
        // The IP length must already cover the whole merged packet, and the IPv4 header checksum
        // must match the new length.
        EXPECT_EQ(be16(&merged[2]), merged.size());
        EXPECT_TRUE(ipv4HeaderValid(merged));
      } else {
        EXPECT_EQ(be16(&merged[4]) + 40u, merged.size());
      }
      EXPECT_TRUE(transportValid(merged, 6));
      EXPECT_EQ(be32(&merged[ip + 4]), first.seq);
      // The last member's flags carry over: merging 0x10 with a final 0x18 gives 0x18, so PSH is
      // not lost.
      EXPECT_EQ(merged[ip + 13], c.packets[members.back()].flags | (first.flags & Psh));
      const size_t headers = group.headerLength;
      for (size_t k = headers; k < merged.size(); ++k) {
        // The pattern depends on the sequence number, so a payload joined in the wrong order or
        // with a header left in would show here.
        ASSERT_EQ(merged[k], streamByte(first.seq + static_cast<uint32_t>(k - headers))) << "payload byte " << k;
      }
    }
  }
}

}  // namespace
