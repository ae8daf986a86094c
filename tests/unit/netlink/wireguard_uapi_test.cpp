// The UAPI text from the client's side: the set request for a configuration, and the replies to get and
// set with their errno lines, peers, handshake times and counters.
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "platform/netlink/wireguard_uapi.hpp"
#include "support/errno_of.hpp"

namespace {

using namespace netlink;

// All bytes are equal here, so that a key can be written in the text as one repeated pair or
// digit: key(0x11) matches 64 times the digit 1.
WgKey key(uint8_t fill) {
  WgKey k;
  k.fill(fill);
  return k;
}

// A key of 32 equal bytes in hex.
std::string hex(const std::string& byte) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += byte;
  return out;
}

using testsupport::errnoOf;

// The request is compared as one string, which fixes the order of the lines as well as their
// content. Within a peer the allowed IPs come before the endpoint.
TEST(UapiSetRequest, LinesInOrderEndingInABlankLine) {
  WgDeviceConfig config;
  config.privateKey = key(0xab);
  config.listenPort = 51820;
  // Written in decimal in the text: 0x7477 is 29815.
  config.fwmark = 0x7477;
  config.peers.push_back(WgPeerConfig{key(0x01), true, {base::parseIpPrefix("10.64.1.7/32"), base::parseIpPrefix("fd00::1/64")},
                                      WgEndpoint{base::parseIpAddress("2001:db8::5"), 443}, 25});
  config.peers.push_back(WgPeerConfig{key(0x02), false, {base::parseIpPrefix("10.0.0.9/8")},
                                      WgEndpoint{base::parseIpAddress("192.0.2.1"), 51820}, std::nullopt});
  EXPECT_EQ(uapiSetRequest(config),
            "set=1\n"
            "private_key=" + hex("ab") + "\n"
            "listen_port=51820\n"
            "fwmark=29815\n"
            "replace_peers=true\n"
            "public_key=" + hex("01") + "\n"
            "replace_allowed_ips=true\n"
            "allowed_ip=10.64.1.7/32\n"
            "allowed_ip=fd00::1/64\n"
            "endpoint=[2001:db8::5]:443\n"
            "persistent_keepalive_interval=25\n"
            "public_key=" + hex("02") + "\n"
            "allowed_ip=10.0.0.9/8\n"
            "endpoint=192.0.2.1:51820\n"
            "\n");

  WgDeviceConfig bare;
  // Turning the replacement off removes the line, since no replace_peers=false is expected. The
  // private key line is written even for a key never set, as 64 zeros.
  bare.replacePeers = false;
  EXPECT_EQ(uapiSetRequest(bare), "set=1\nprivate_key=" + std::string(64, '0') + "\n\n");
}

TEST(UapiGetReply, DeviceAndPeers) {
  const std::string reply =
      "private_key=" + std::string(64, 'A') + "\n"
      "listen_port=51820\n"
      "fwmark=4660\n"
      "public_key=" + std::string(64, '1') + "\n"
      "preshared_key=" + std::string(64, '0') + "\n"
      "protocol_version=1\n"
      "endpoint=192.0.2.10:51820\n"
      "last_handshake_time_sec=1700000123\n"
      "last_handshake_time_nsec=456\n"
      "tx_bytes=18446744073709551615\n"
      "rx_bytes=92\n"
      "persistent_keepalive_interval=25\n"
      "allowed_ip=10.64.0.0/16\n"
      "allowed_ip=fd00:64::/64\n"
      "public_key=" + std::string(64, '2') + "\n"
      "last_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0\n"
      "allowed_ip=0.0.0.0/0\n"
      "errno=0\n"
      "\n";
  // A public_key line opens a peer, and the lines after it belong to that peer until the next
  // public_key line. The device settings therefore have to come before the first peer.
  const WgDeviceState state = parseUapiGet(reply);
  EXPECT_TRUE(state.hasPrivateKey);
  // The reply spells this key with capital letters, so both cases of hex digit must be read.
  EXPECT_EQ(state.privateKey, key(0xaa));
  EXPECT_EQ(state.listenPort, 51820);
  ASSERT_EQ(state.peers.size(), 2u);

  const WgPeerState& a = state.peers[0];
  EXPECT_EQ(a.publicKey, key(0x11));
  EXPECT_EQ(a.endpoint, "192.0.2.10:51820");
  EXPECT_EQ(a.lastHandshakeSeconds, 1700000123);
  EXPECT_EQ(a.lastHandshakeNanoseconds, 456);
  // The largest 64-bit value, which a parser going through a signed type could not hold.
  EXPECT_EQ(a.txBytes, UINT64_MAX);
  EXPECT_EQ(a.rxBytes, 92u);
  EXPECT_EQ(a.persistentKeepalive, 25u);
  ASSERT_EQ(a.allowedIps.size(), 2u);
  EXPECT_EQ(a.allowedIps[0].toString(), "10.64.0.0/16");
  EXPECT_EQ(a.allowedIps[1].toString(), "fd00:64::/64");

  const WgPeerState& b = state.peers[1];
  EXPECT_EQ(b.publicKey, key(0x22));
  // The second peer has no endpoint line, and that must leave the option empty rather than give an
  // empty text.
  EXPECT_FALSE(b.endpoint);
  EXPECT_EQ(b.lastHandshakeSeconds, 0);
  ASSERT_EQ(b.allowedIps.size(), 1u);
  EXPECT_EQ(b.allowedIps[0].toString(), "0.0.0.0/0");

  // A bare success line is a complete reply: a device with neither key nor peers.
  const WgDeviceState empty = parseUapiGet("errno=0\n\n");
  EXPECT_FALSE(empty.hasPrivateKey);
  EXPECT_TRUE(empty.peers.empty());
}

TEST(UapiGetReply, ErrorsAndMalformedReplies) {
  const struct Row {
    const char* what;
    std::string reply;
    // The code expected from the parser, with 0 for a reply it accepts. An errno line gives its
    // own number whatever its sign, so errno=-22 becomes EINVAL. Text that cannot be read gives
    // EBADMSG. In the last row reading stops at the first blank line, so errno=5 has no effect.
    int code;
  } rows[] = {
      {"device error", "errno=2\n\n", ENOENT},
      {"device error written negative", "errno=-22\n\n", EINVAL},
      {"no errno line", "listen_port=1\n\n", EBADMSG},
      {"nothing at all", "", EBADMSG},
      {"line without equals sign", "listen_port\nerrno=0\n\n", EBADMSG},
      {"peer setting before any peer", "endpoint=192.0.2.1:1\nerrno=0\n\n", EBADMSG},
      {"short key", "public_key=" + std::string(63, '1') + "\nerrno=0\n\n", EBADMSG},
      {"key with a non-hex digit", "private_key=" + std::string(63, '1') + "g\nerrno=0\n\n", EBADMSG},
      {"port out of range", "listen_port=65536\nerrno=0\n\n", EBADMSG},
      {"negative counter", "public_key=" + std::string(64, '1') + "\nrx_bytes=-1\nerrno=0\n\n", EBADMSG},
      {"number with trailing text", "listen_port=80x\nerrno=0\n\n", EBADMSG},
      {"allowed IP without a length", "public_key=" + std::string(64, '1') + "\nallowed_ip=10.0.0.1\nerrno=0\n\n", EBADMSG},
      {"errno out of range", "errno=99999\n\n", EBADMSG},
      {"lines after the blank line are not read", "errno=0\n\nerrno=5\n\n", 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errnoOf([&] { parseUapiGet(row.reply); }), row.code) << row.what;
  }
}

TEST(UapiSetReply, ErrnoDecides) {
  EXPECT_EQ(errnoOf([] { checkUapiSetReply("errno=0\n\n"); }), 0);
  EXPECT_EQ(errnoOf([] { checkUapiSetReply("errno=98\n\n"); }), EADDRINUSE);
  // A reply without an errno line must not count as success.
  EXPECT_EQ(errnoOf([] { checkUapiSetReply("\n"); }), EBADMSG);
}

TEST(UapiSetReply, DeviceErrorTextIsTheSystemText) {
  try {
    checkUapiSetReply("errno=22\n\n");
    FAIL() << "accepted";
  } catch (const std::system_error& e) {
    // The match is exact, so the message may not carry a prefix in front of the system's text for
    // error 22.
    EXPECT_STREQ(e.what(), "invalid argument");
  }
}

}  // namespace
