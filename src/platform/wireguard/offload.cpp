// Header arithmetic follows what the kernel's own segmentation does: every segment gets the IP header
// with its length (and, for IPv4, a fresh identification and header checksum), TCP sequence numbers
// advance by the payload already sent, FIN and PSH stay on the last segment and CWR on the first.
// Merging asks for the same flow, headers that differ only where the kernel's receive coalescing lets
// them, contiguous sequence numbers and valid checksums, so what the kernel receives is what the peer sent.
#include "platform/wireguard/offload.hpp"

#include <cerrno>
#include <cstring>

#include "platform/base/big_endian.hpp"
#include "platform/base/inet_checksum.hpp"

namespace wireguard::offload {

using base::checksumAdd;
using base::checksumFold;
using base::pseudoHeaderSum;
using base::setIpv4Checksum;
using base::transportChecksumValid;

namespace {

constexpr uint8_t ProtoTcp = 6;
constexpr uint8_t ProtoUdp = 17;
constexpr uint8_t TcpFin = 0x01, TcpPsh = 0x08, TcpAck = 0x10, TcpCwr = 0x80;
constexpr size_t MaxIpLength = 65535;

// Sets the IP length fields of `packet` to `length` bytes in all.
void setIpLength(uint8_t* packet, size_t length) {
  if ((packet[0] >> 4) == 4) {
    base::storeBe16(packet + 2, static_cast<uint16_t>(length));
  } else {
    base::storeBe16(packet + 4, static_cast<uint16_t>(length - 40));
  }
}

// Stores the complete checksum of the transport header at `transport` (the checksum field at
// `field`) and everything after it, `length` bytes in all.
void setTransportChecksum(uint8_t* packet, size_t transport, size_t length, uint8_t protocol, size_t field) {
  const std::span<const uint8_t> ip(packet, transport + length);
  base::storeBe16(packet + transport + field, 0);
  uint16_t sum = static_cast<uint16_t>(~checksumFold(
      checksumAdd({packet + transport, length}, pseudoHeaderSum(ip, protocol, length))));
  if (sum == 0 && protocol == ProtoUdp) sum = 0xffff;  // zero means "no checksum" for UDP
  base::storeBe16(packet + transport + field, sum);
}

// The TCP packet inside an IPv4 packet without options or an IPv6 packet without extension headers.
struct TcpView {
  size_t ipLength = 0;   // IP header
  size_t tcpLength = 0;  // TCP header with options
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool parseTcp(std::span<const uint8_t> packet, TcpView& view) {
  if (packet.empty()) return false;
  const uint8_t* p = packet.data();
  if ((p[0] >> 4) == 4) {
    if (packet.size() < 20 || p[0] != 0x45 || p[9] != ProtoTcp) return false;
    if ((base::loadBe16(p + 6) & 0x3fff) != 0) return false;  // a fragment
    if (base::loadBe16(p + 2) != packet.size()) return false;
    view.ipLength = 20;
  } else if ((p[0] >> 4) == 6) {
    if (packet.size() < 40 || p[6] != ProtoTcp || size_t{base::loadBe16(p + 4)} + 40 != packet.size()) return false;
    view.ipLength = 40;
  } else {
    return false;
  }
  if (packet.size() < view.ipLength + 20) return false;
  const uint8_t* tcp = p + view.ipLength;
  view.tcpLength = size_t{static_cast<uint8_t>(tcp[12] >> 4)} * 4;
  if (view.tcpLength < 20 || view.ipLength + view.tcpLength > packet.size()) return false;
  view.payload = packet.size() - view.ipLength - view.tcpLength;
  view.seq = base::loadBe32(tcp + 4);
  view.flags = tcp[13];
  return true;
}

// Same addresses, ports and every header field that merging keeps from the first packet.
bool sameFlowHeaders(std::span<const uint8_t> a, const TcpView& va, std::span<const uint8_t> b, const TcpView& vb) {
  if (va.ipLength != vb.ipLength || va.tcpLength != vb.tcpLength) return false;
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  if (va.ipLength == 20) {
    // Version and TOS, DF, TTL, protocol, addresses.
    if (x[1] != y[1] || (x[6] & 0x40) != (y[6] & 0x40) || x[8] != y[8] || std::memcmp(x + 12, y + 12, 8) != 0) {
      return false;
    }
  } else {
    // Traffic class and flow label, hop limit, addresses.
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7] || std::memcmp(x + 8, y + 8, 32) != 0) return false;
  }
  const uint8_t* tx = x + va.ipLength;
  const uint8_t* ty = y + vb.ipLength;
  // Ports, acknowledgement number, window and options must match; sequence numbers and flags are checked apart.
  return std::memcmp(tx, ty, 4) == 0 && std::memcmp(tx + 8, ty + 8, 4) == 0 && std::memcmp(tx + 14, ty + 14, 2) == 0 &&
         std::memcmp(tx + 20, ty + 20, va.tcpLength - 20) == 0;
}

bool sameFlow(std::span<const uint8_t> a, const TcpView& va, std::span<const uint8_t> b, const TcpView& vb) {
  if (va.ipLength != vb.ipLength) return false;
  const size_t addresses = va.ipLength == 20 ? 12 : 8;
  const size_t length = va.ipLength == 20 ? 8 : 32;
  return std::memcmp(a.data() + addresses, b.data() + addresses, length) == 0 &&
         std::memcmp(a.data() + va.ipLength, b.data() + vb.ipLength, 4) == 0;
}

}  // namespace

int split(const VirtioHeader& header, std::span<uint8_t> packet, std::span<const std::span<uint8_t>> out,
          std::span<size_t> sizes, size_t offset) {
  if (packet.empty() || out.empty() || sizes.empty()) return -ENOBUFS;
  const uint8_t gsoType = header.gsoType & static_cast<uint8_t>(~GsoEcn);
  if (gsoType == GsoNone) {
    if (out[0].size() < offset + packet.size()) return -ENOBUFS;
    if (header.flags & NeedsChecksum) {
      const size_t start = header.checksumStart;
      const size_t field = start + header.checksumOffset;
      if (field + 2 > packet.size()) return -EINVAL;
      // The field holds the pseudo-header sum; the checksum covers everything from checksumStart on.
      uint16_t sum = static_cast<uint16_t>(~checksumFold(checksumAdd(packet.subspan(start), 0)));
      if (sum == 0 && header.checksumOffset == 6) sum = 0xffff;
      base::storeBe16(packet.data() + field, sum);
    }
    std::memcpy(out[0].data() + offset, packet.data(), packet.size());
    sizes[0] = packet.size();
    return 1;
  }

  const bool tcp = gsoType == GsoTcp4 || gsoType == GsoTcp6;
  if (!tcp && gsoType != GsoUdpL4) return -EINVAL;
  const uint8_t version = static_cast<uint8_t>(packet[0] >> 4);
  if (version != 4 && version != 6) return -EINVAL;
  if ((gsoType == GsoTcp4 && version != 4) || (gsoType == GsoTcp6 && version != 6)) {
    return -EINVAL;
  }
  const size_t ipLength = header.checksumStart;
  if (ipLength < (version == 4 ? 20u : 40u) || ipLength + (tcp ? 20 : 8) > packet.size()) return -EINVAL;
  const size_t transportLength = tcp ? size_t{static_cast<uint8_t>(packet[ipLength + 12] >> 4)} * 4 : 8;
  const size_t headers = ipLength + transportLength;
  if ((tcp && transportLength < 20) || headers > packet.size()) return -EINVAL;
  const size_t segment = header.gsoSize;
  if (segment == 0) return -EINVAL;
  const size_t payload = packet.size() - headers;
  const size_t count = payload == 0 ? 1 : (payload + segment - 1) / segment;
  if (count > out.size() || count > sizes.size()) return -ENOBUFS;

  const uint8_t* source = packet.data();
  const uint16_t firstId = version == 4 ? base::loadBe16(source + 4) : 0;
  const uint32_t firstSeq = tcp ? base::loadBe32(source + ipLength + 4) : 0;
  const uint8_t flags = tcp ? source[ipLength + 13] : 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * segment;
    const size_t chunk = std::min(segment, payload - std::min(payload, at));
    const size_t length = headers + chunk;
    if (out[i].size() < offset + length) return -ENOBUFS;
    uint8_t* p = out[i].data() + offset;
    std::memcpy(p, source, headers);
    std::memcpy(p + headers, source + headers + at, chunk);
    setIpLength(p, length);
    if (version == 4) {
      base::storeBe16(p + 4, static_cast<uint16_t>(firstId + i));
      setIpv4Checksum({p, length});
    }
    if (tcp) {
      base::storeBe32(p + ipLength + 4, firstSeq + static_cast<uint32_t>(at));
      uint8_t segmentFlags = flags;
      if (i + 1 != count) segmentFlags &= static_cast<uint8_t>(~(TcpFin | TcpPsh));
      if (i != 0) segmentFlags &= static_cast<uint8_t>(~TcpCwr);
      p[ipLength + 13] = segmentFlags;
      setTransportChecksum(p, ipLength, length - ipLength, ProtoTcp, 16);
    } else {
      base::storeBe16(p + ipLength + 4, static_cast<uint16_t>(length - ipLength));
      setTransportChecksum(p, ipLength, length - ipLength, ProtoUdp, 6);
    }
    sizes[i] = length;
  }
  return static_cast<int>(count);
}

void Coalescer::plan(std::span<const std::span<uint8_t>> packets) {
  groups_.clear();
  followers_.clear();
  open_.clear();
  for (size_t i = 0; i < packets.size(); ++i) {
    const std::span<const uint8_t> packet = packets[i];
    TcpView view;
    const bool isTcp = parseTcp(packet, view);
    // Only plain data segments merge: ACK, possibly PSH, nothing else, some payload, a valid checksum.
    const bool mergeable = isTcp && view.payload > 0 && (view.flags & ~TcpPsh) == TcpAck &&
                           transportChecksumValid(packet, view.ipLength, ProtoTcp);
    Open* flow = nullptr;
    if (isTcp) {
      for (Open& open : open_) {
        const std::span<const uint8_t> first = packets[groups_[open.group].first];
        TcpView firstView;
        parseTcp(first, firstView);
        if (!open.closed && sameFlow(first, firstView, packet, view)) {
          flow = &open;
          break;
        }
      }
    }
    if (flow && mergeable) {
      const std::span<const uint8_t> first = packets[groups_[flow->group].first];
      TcpView firstView;
      parseTcp(first, firstView);
      if (sameFlowHeaders(first, firstView, packet, view) && view.seq == flow->nextSeq &&
          view.payload <= flow->segment && flow->total + view.payload <= MaxIpLength) {
        flow->members.push_back(i);
        flow->total += view.payload;
        flow->nextSeq += static_cast<uint32_t>(view.payload);
        flow->closed = view.payload < flow->segment || (view.flags & TcpPsh) != 0;
        continue;
      }
    }
    // Whatever follows in this flow may not jump ahead of this packet.
    if (flow) flow->closed = true;
    groups_.push_back(Merged{{}, i, 0, 0, 0});
    if (mergeable) {
      open_.push_back(Open{groups_.size() - 1, view.payload, packet.size(), view.seq + static_cast<uint32_t>(view.payload),
                           (view.flags & TcpPsh) != 0, {}});
    }
  }
  for (Open& open : open_) finish(open, packets);
}

void Coalescer::finish(Open& open, std::span<const std::span<uint8_t>> packets) {
  if (open.members.empty()) return;
  Merged& group = groups_[open.group];
  const std::span<uint8_t> first = packets[group.first];
  TcpView view;
  parseTcp(first, view);
  group.restBegin = followers_.size();
  followers_.insert(followers_.end(), open.members.begin(), open.members.end());
  group.restEnd = followers_.size();
  group.headerLength = view.ipLength + view.tcpLength;

  uint8_t* p = first.data();
  const uint8_t lastFlags = packets[open.members.back()][view.ipLength + 13];
  p[view.ipLength + 13] = static_cast<uint8_t>(view.flags | (lastFlags & TcpPsh));
  setIpLength(p, open.total);
  if (view.ipLength == 20) setIpv4Checksum(first);
  // The kernel completes the checksum from the pseudo-header sum left in the field.
  const size_t transportLength = open.total - view.ipLength;
  base::storeBe16(p + view.ipLength + 16, checksumFold(pseudoHeaderSum(first, ProtoTcp, transportLength)));

  group.header.flags = NeedsChecksum;
  group.header.gsoType = view.ipLength == 20 ? GsoTcp4 : GsoTcp6;
  group.header.headerLength = static_cast<uint16_t>(group.headerLength);
  group.header.gsoSize = static_cast<uint16_t>(open.segment);
  group.header.checksumStart = static_cast<uint16_t>(view.ipLength);
  group.header.checksumOffset = 16;
}

}  // namespace wireguard::offload
