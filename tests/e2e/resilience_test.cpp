// Our device (side a) when things go wrong: the peer disappears and comes back, the peer's endpoint
// moves, a data packet is replayed, and the peer sends from an address it is not allowed to use.
#include <gtest/gtest.h>

#include <thread>

#include "capture.hpp"
#include "fixture.hpp"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

class Resilience : public NamespaceTest {};

TEST_F(Resilience, PeerDisappearsAndComesBack) {
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::WireguardGo, *pair, 'b');
  link(a, b);
  ASSERT_TRUE(ping(a, b.address4()));
  const std::string first = wgShowField(a, "latest-handshakes", b.keys().publicKey);

  b.stop();
  EXPECT_FALSE(ping(a, b.address4(), {.count = 1, .deadlineSeconds = 2}));
  // Back with no memory of the session: our side notices the silence and handshakes again.
  b.start();
  configure(b, a, {}, false);
  b.addressUp();
  EXPECT_TRUE(ping(a, b.address4(), {.count = 1, .deadlineSeconds = 40}));
  EXPECT_TRUE(ping(b, a.address4()));
  EXPECT_GT(std::stol(wgShowField(a, "latest-handshakes", b.keys().publicKey)), std::stol(first));
}

TEST_F(Resilience, EndpointFollowsThePeersAddress) {
  // The peer that moves is ours too: wireguard-go keeps sending from its vanished source address until
  // its own timers reset it.
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::Ours, *pair, 'b');
  link(a, b);
  ASSERT_TRUE(ping(b, a.address4()));
  EXPECT_EQ(wgShowField(a, "endpoints", b.keys().publicKey), "10.200.0.2:51820");

  pair->mustExec(b.ns(), {"ip", "addr", "del", "10.200.0.2/24", "dev", "vb"});
  pair->mustExec(b.ns(), {"ip", "addr", "add", "10.200.0.3/24", "dev", "vb"});
  EXPECT_TRUE(ping(b, a.address4()));
  EXPECT_EQ(wgShowField(a, "endpoints", b.keys().publicKey), "10.200.0.3:51820");
  EXPECT_TRUE(ping(a, b.address4()));
}

TEST_F(Resilience, EndpointFollowsWireguardGosNewPort) {
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::WireguardGo, *pair, 'b');
  link(a, b);
  ASSERT_TRUE(ping(b, a.address4()));
  EXPECT_EQ(wgShowField(a, "endpoints", b.keys().publicKey), "10.200.0.2:51820");

  must("wg", {"set", b.name(), "listen-port", "51821"});
  EXPECT_TRUE(ping(b, a.address4()));
  EXPECT_EQ(wgShowField(a, "endpoints", b.keys().publicKey), "10.200.0.2:51821");
  EXPECT_TRUE(ping(a, b.address4()));
}

TEST_F(Resilience, ReplayedDataPacketIsDropped) {
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::WireguardGo, *pair, 'b');
  link(a, b);
  ASSERT_TRUE(ping(b, a.address4()));

  UdpCapture capture(a.ns(), "va");
  std::thread pinger([&] { ping(b, a.address4(), {.count = 1}); });
  // A data message that carries a packet (longer than a keepalive).
  const auto captured = capture.next(
      NetnsPair::OuterB, 51820, [](const std::vector<uint8_t>& p) { return p.size() > 32 && p[0] == 4; }, 5000ms);
  pinger.join();
  ASSERT_TRUE(captured.has_value());
  std::this_thread::sleep_for(300ms);

  const uint64_t delivered = a.tunRxPackets();
  const std::string endpoint = wgShowField(a, "endpoints", b.keys().publicKey);
  const uint16_t strangerPort = sendUdp(b.ns(), NetnsPair::OuterA, 51820, *captured);
  sendUdp(b.ns(), NetnsPair::OuterA, 51820, *captured);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.tunRxPackets(), delivered);
  EXPECT_EQ(wgShowField(a, "endpoints", b.keys().publicKey), endpoint);
  EXPECT_NE(endpoint, "10.200.0.2:" + std::to_string(strangerPort));
  EXPECT_TRUE(ping(b, a.address4()));
}

TEST_F(Resilience, PacketFromOutsideTheAllowedIpsIsDropped) {
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::WireguardGo, *pair, 'b');
  // b routes the whole tunnel subnet to a and owns an extra address that a does not allow from it.
  link(a, b, {.bAllowsFromA = "10.201.0.0/24"});
  pair->mustExec(b.ns(), {"ip", "addr", "add", "10.201.0.99/32", "dev", b.name()});
  ASSERT_TRUE(ping(b, a.address4()));

  const uint64_t delivered = a.tunRxPackets();
  const std::string before = wgShowField(a, "transfer", b.keys().publicKey);
  EXPECT_FALSE(ping(b, a.address4(), {.count = 2, .deadlineSeconds = 3, .source = "10.201.0.99"}));
  EXPECT_EQ(a.tunRxPackets(), delivered);
  // They did arrive and decrypt: the byte counter moved.
  const std::string after = wgShowField(a, "transfer", b.keys().publicKey);
  EXPECT_GT(std::stoull(after), std::stoull(before));
  EXPECT_TRUE(ping(b, a.address4()));
}

}  // namespace
