// Feeds hostile packets to the capture's packet layer, as a program on this machine could write them
// into the TUN: whatever parses must rewrite to the new endpoints with the lengths it had, a UDP packet
// that parses must get a "port unreachable" answer within the size of an error, a TCP segment a reset
// that parses back, and a UDP packet built around the input must parse back to what went in.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/proxy/tun/ip_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + size);
  if (const auto parsed = proxy::parseIpPacket(packet)) {
    if (parsed->protocol == IPPROTO_UDP) {
      std::vector<uint8_t> answer(1280);
      const size_t answered = proxy::buildPortUnreachable(answer, packet, *parsed);
      if (answered < 28 || answered > (parsed->source.address.is4() ? 576u : 1280u)) std::abort();
    } else {
      // A reset answers every TCP segment but a reset, and parses back as one going the other way.
      std::vector<uint8_t> reset(128);
      reset.resize(proxy::buildTcpReset(reset, packet, *parsed));
      const auto back = proxy::parseIpPacket(reset);
      if ((parsed->tcpFlags & proxy::TcpRst) != 0 ? !reset.empty()
                                                  : !back || back->source != parsed->destination || !(back->tcpFlags & proxy::TcpRst)) {
        std::abort();
      }
    }
    const bool v4 = parsed->source.address.is4();
    const proxy::PacketEndpoint from{base::parseIpAddress(v4 ? "172.19.0.2" : "fdfe:dcba:9876::2"), 10000};
    const proxy::PacketEndpoint to{base::parseIpAddress(v4 ? "172.19.0.1" : "fdfe:dcba:9876::1"), 7890};
    proxy::rewriteEndpoints(packet, *parsed, from, to);
    const auto again = proxy::parseIpPacket(packet);
    if (!again || again->source != from || again->destination != to || again->length != parsed->length ||
        again->payloadOffset != parsed->payloadOffset) {
      std::abort();
    }
  }
  std::vector<uint8_t> built(size + 48);
  const proxy::PacketEndpoint from{base::parseIpAddress("2001:db8::1"), 53};
  const proxy::PacketEndpoint to{base::parseIpAddress("fdfe:dcba:9876::1"), 40000};
  const size_t length = proxy::buildUdpPacket(built, from, to, {data, size});
  if (length != 0) {
    const auto parsed = proxy::parseIpPacket(std::span(built).first(length));
    if (!parsed || parsed->source != from || parsed->destination != to || length - parsed->payloadOffset != size) {
      std::abort();
    }
  }
  return 0;
}
