// Our device against wireguard-go and against itself, configured only with wg: handshakes started
// from either side, pings over IPv4 and IPv6 up to the MTU, 50 MB each way over IPv4 and 20 MB each way
// over IPv6 with digests compared, and
// what wg show reports on both ends. Also the cookie exchange: a device demanding cookies still lets
// wireguard-go in on its retransmission.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "transfer.hpp"

namespace {

using namespace e2e;

constexpr size_t FiftyMegabytes = 50u << 20;
constexpr size_t TwentyMegabytes = 20u << 20;

void expectTransfer(const TunnelEnd& from, const TunnelEnd& to, const std::string& address, size_t bytes) {
  const TransferResult result = tcpTransfer(from.ns(), to.ns(), address, bytes);
  EXPECT_EQ(result.error, "") << address;
  EXPECT_EQ(result.receivedBytes, bytes) << address;
  EXPECT_EQ(result.receivedDigest, result.sentDigest) << address;
}

// Both ends report a handshake and at least `bytes` moved each way (as each end counts them).
void expectWgShow(const TunnelEnd& a, const TunnelEnd& b, uint64_t bytes) {
  for (const auto& [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::string handshake = wgShowField(*self, "latest-handshakes", peer->keys().publicKey);
    EXPECT_NE(handshake, "") << self->name();
    EXPECT_NE(handshake, "0") << self->name();
    const std::string transfer = wgShowField(*self, "transfer", peer->keys().publicKey);
    const size_t tab = transfer.find('\t');
    ASSERT_NE(tab, std::string::npos) << self->name() << ": " << transfer;
    EXPECT_GE(std::stoull(transfer.substr(0, tab)), bytes) << self->name() << " received";
    EXPECT_GE(std::stoull(transfer.substr(tab + 1)), bytes) << self->name() << " sent";
    const std::string human = self->wg({"show", self->name()}).out;
    EXPECT_NE(human.find("latest handshake:"), std::string::npos) << human;
    EXPECT_NE(human.find("transfer:"), std::string::npos) << human;
  }
}

void exercise(TunnelEnd& a, TunnelEnd& b) {
  EXPECT_TRUE(ping(a, b.address4()));  // a initiates
  EXPECT_TRUE(ping(b, a.address4()));
  EXPECT_TRUE(ping(b, a.address6()));
  EXPECT_TRUE(ping(a, b.address4(), {.count = 2, .size = 1420 - 28}));  // a full-MTU IPv4 packet
  EXPECT_TRUE(ping(b, a.address6(), {.count = 2, .size = 1420 - 48}));
  expectTransfer(a, b, b.address4(), FiftyMegabytes);
  expectTransfer(b, a, a.address4(), FiftyMegabytes);
  expectTransfer(a, b, b.address6(), TwentyMegabytes);
  expectTransfer(b, a, a.address6(), TwentyMegabytes);
  expectWgShow(a, b, FiftyMegabytes);
}

class Interop : public NamespaceTest {};

TEST_F(Interop, OurDeviceWithWireguardGo) {
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::WireguardGo, *pair, 'b');
  link(a, b, {.presharedKey = generatePresharedKey()});
  exercise(a, b);
}

TEST_F(Interop, WireguardGoInitiatesToOurDevice) {
  TunnelEnd a(Impl::WireguardGo, *pair, 'a');
  TunnelEnd b(Impl::Ours, *pair, 'b');
  link(a, b);
  exercise(a, b);
}

TEST_F(Interop, OurDeviceWithOurDevice) {
  TunnelEnd a(Impl::Ours, *pair, 'a');
  TunnelEnd b(Impl::Ours, *pair, 'b');
  link(a, b, {.presharedKey = generatePresharedKey()});
  exercise(a, b);
}

TEST_F(Interop, CookieDemandedUnderLoadThenWireguardGoGetsIn) {
  TunnelEnd a(Impl::WireguardGo, *pair, 'a');
  TunnelEnd b(Impl::Ours, *pair, 'b', {"--under-load"});
  link(a, b);
  // The first initiation is answered with a cookie reply; the retransmission about five seconds later
  // carries mac2 from that cookie and is accepted.
  EXPECT_TRUE(ping(a, b.address4(), {.count = 1, .deadlineSeconds = 20}));
  EXPECT_TRUE(ping(b, a.address4()));
}

}  // namespace
