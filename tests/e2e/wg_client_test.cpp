// The WireGuard configuration client against real userspace devices (ours and wireguard-go) through
// their UAPI sockets: configure and read back with replace semantics, handshake times and counters after
// traffic, a device's own error, and devices that exist nowhere.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <system_error>

#include "fixture.hpp"
#include "platform/base/base64.hpp"
#include "platform/netlink/wireguard_client.hpp"
#include "support/errno_of.hpp"

namespace {

using namespace e2e;
using namespace netlink;

WgKey keyFrom(const std::string& base64) {
  WgKey key{};
  const std::vector<unsigned char> bytes = base::base64Decode(base64);
  if (bytes.size() != key.size()) {
    ADD_FAILURE() << "not a key: " << base64;
    return key;
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::vector<std::string> texts(const std::vector<base::IpPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.toString());
  std::sort(out.begin(), out.end());
  return out;
}

const WgPeerState* peerOf(const WgDeviceState& state, const WgKey& key) {
  for (const auto& peer : state.peers) {
    if (peer.publicKey == key) return &peer;
  }
  return nullptr;
}

using testsupport::errnoOf;

class WgClientTest : public NamespaceTest, public ::testing::WithParamInterface<Impl> {};

TEST_P(WgClientTest, ConfigureAndReadBack) {
  TunnelEnd end(GetParam(), *pair, 'a');
  const WgKey p1 = keyFrom(Keys::generate().publicKey);
  const WgKey p2 = keyFrom(Keys::generate().publicKey);
  const WgKey p3 = keyFrom(Keys::generate().publicKey);
  inNamespace(end.ns(), [&] {
    auto client = WgClient::open();

    WgDeviceConfig config;
    config.privateKey = keyFrom(end.keys().privateKey);
    config.listenPort = 51999;
    config.peers.push_back(WgPeerConfig{p1, true, {base::parseIpPrefix("10.64.0.0/16"), base::parseIpPrefix("fd00:64::/64")},
                                        WgEndpoint{base::parseIpAddress("192.0.2.10"), 51820}, 25});
    config.peers.push_back(WgPeerConfig{p2, true, {base::parseIpPrefix("10.65.1.7/32")},
                                        WgEndpoint{base::parseIpAddress("2001:db8::5"), 443}, std::nullopt});
    client->configure(end.name(), config);

    WgDeviceState state = client->device(end.name());
    EXPECT_EQ(state.name, end.name());
    EXPECT_TRUE(state.hasPrivateKey);
    EXPECT_EQ(state.privateKey, config.privateKey);
    EXPECT_EQ(state.listenPort, 51999);
    ASSERT_EQ(state.peers.size(), 2u);
    const WgPeerState* first = peerOf(state, p1);
    ASSERT_TRUE(first);
    EXPECT_EQ(texts(first->allowedIps), (std::vector<std::string>{"10.64.0.0/16", "fd00:64::/64"}));
    EXPECT_EQ(first->endpoint, "192.0.2.10:51820");
    EXPECT_EQ(first->persistentKeepalive, 25u);
    EXPECT_EQ(first->lastHandshakeSeconds, 0);
    const WgPeerState* second = peerOf(state, p2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->endpoint, "[2001:db8::5]:443");
    EXPECT_EQ(second->persistentKeepalive, 0u);

    // Replace: p1 goes, and p2 is made anew with exactly the new list (the endpoint it had goes with
    // the old peer); no port sent, so the device keeps its own.
    WgDeviceConfig replaced;
    replaced.privateKey = config.privateKey;
    replaced.peers.push_back(WgPeerConfig{p2, true, {base::parseIpPrefix("10.66.0.0/24")}, std::nullopt, std::nullopt});
    client->configure(end.name(), replaced);
    state = client->device(end.name());
    EXPECT_EQ(state.listenPort, 51999);
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].publicKey, p2);
    EXPECT_EQ(texts(state.peers[0].allowedIps), (std::vector<std::string>{"10.66.0.0/24"}));
    EXPECT_FALSE(state.peers[0].endpoint);

    // Without the replace flags, peers and allowed IPs are added to what is there.
    WgDeviceConfig added;
    added.privateKey = config.privateKey;
    added.replacePeers = false;
    added.peers.push_back(WgPeerConfig{p2, false, {base::parseIpPrefix("10.67.0.0/24")}, std::nullopt, std::nullopt});
    added.peers.push_back(WgPeerConfig{p3, false, {base::parseIpPrefix("10.68.0.0/24")}, std::nullopt, 5});
    client->configure(end.name(), added);
    state = client->device(end.name());
    ASSERT_EQ(state.peers.size(), 2u);
    ASSERT_TRUE(peerOf(state, p2));
    EXPECT_EQ(texts(peerOf(state, p2)->allowedIps), (std::vector<std::string>{"10.66.0.0/24", "10.67.0.0/24"}));
    ASSERT_TRUE(peerOf(state, p3));
    EXPECT_EQ(peerOf(state, p3)->persistentKeepalive, 5u);
  });
}

TEST_P(WgClientTest, HandshakeTimeAndCountersAfterTraffic) {
  TunnelEnd a(GetParam(), *pair, 'a');
  TunnelEnd b(Impl::WireguardGo, *pair, 'b');
  link(a, b);
  ASSERT_TRUE(ping(a, b.address4()));
  inNamespace(a.ns(), [&] {
    const WgDeviceState state = WgClient::open()->device(a.name());
    ASSERT_EQ(state.peers.size(), 1u);
    const WgPeerState& peer = state.peers[0];
    EXPECT_EQ(peer.publicKey, keyFrom(b.keys().publicKey));
    EXPECT_GT(peer.lastHandshakeSeconds, ::time(nullptr) - 60);
    EXPECT_LE(peer.lastHandshakeSeconds, ::time(nullptr));
    EXPECT_GT(peer.rxBytes, 0u);
    EXPECT_GT(peer.txBytes, 0u);
    EXPECT_EQ(peer.endpoint, std::string(NetnsPair::OuterB) + ":51820");
  });
}

TEST_P(WgClientTest, TheDevicesOwnErrorIsThrown) {
  TunnelEnd end(GetParam(), *pair, 'a');
  inNamespace(end.ns(), [&] {
    // A port that a UDP socket of this namespace already holds.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(51998);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    WgDeviceConfig config;
    config.privateKey = keyFrom(end.keys().privateKey);
    config.listenPort = 51998;
    EXPECT_EQ(errnoOf([&] { WgClient::open()->configure(end.name(), config); }), EADDRINUSE);
    ::close(holder);
  });
}

INSTANTIATE_TEST_SUITE_P(Implementations, WgClientTest, ::testing::Values(Impl::Ours, Impl::WireguardGo),
                         [](const ::testing::TestParamInfo<Impl>& param) {
                           return param.param == Impl::Ours ? std::string("Ours") : std::string("WireguardGo");
                         });

class WgClientNoDevice : public NamespaceTest {};

TEST_F(WgClientNoDevice, ADeviceThatExistsNowhereIsNoDevice) {
  // A socket file nobody listens on (what a killed device leaves) and a file that is not a socket.
  const std::string stale = pair->interfaceName('s');
  const std::string notSocket = pair->interfaceName('f');
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = uapiSocketPath(stale);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::mkdir("/var/run/wireguard", 0755);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
    std::ofstream(uapiSocketPath(notSocket)) << "get=1\n";
  }
  inNamespace(pair->a(), [&] {
    auto client = WgClient::open();
    // The namespace's veth exists, but it is not a WireGuard device.
    for (const std::string& name : {pair->interfaceName('m'), stale, notSocket, std::string("va"), std::string("../x")}) {
      const int expected = name == "va" && client->hasKernelWireGuard() ? EOPNOTSUPP : ENODEV;
      EXPECT_EQ(errnoOf([&] { client->device(name); }), expected) << name;
      EXPECT_EQ(errnoOf([&] { client->configure(name, WgDeviceConfig{}); }), expected) << name;
    }
  });
  ::unlink(uapiSocketPath(stale).c_str());
  ::unlink(uapiSocketPath(notSocket).c_str());
}

}  // namespace
