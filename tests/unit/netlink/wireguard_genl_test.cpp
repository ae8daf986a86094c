// The WireGuard generic-netlink messages against the layout the kernel documents: SET messages byte for
// byte, the splitting of a configuration too large for one message, and the reading of a GET dump that
// the kernel continued over several messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <map>
#include <system_error>

#include "platform/netlink/wireguard_genl.hpp"
#include "tlv.hpp"

namespace {

using namespace netlink;
using tlv::attr;
using tlv::Bytes;
using tlv::nest;
using tlv::raw;

// The kernel assigns generic-netlink family ids at run time, so any value will do here. What
// matters is that the expected messages and the encoder are given the same one, as it ends up in
// the message header.
constexpr uint16_t Family = 0x1d;

// The bytes count up from the seed and wrap at 256, so key(250) runs 250 to 255 and then 0, 1 and
// on. A key copied with an offset or cut short therefore differs from the right one, which a key
// of equal bytes would hide.
WgKey key(uint8_t seed) {
  WgKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

Bytes bytesOf(const WgKey& k) { return Bytes(k.begin(), k.end()); }

base::IpPrefix prefix(const char* text) { return base::parseIpPrefix(text); }

// The braces zero the whole structure first. That covers sin_zero too, which is part of the 16
// bytes compared. The port goes out in network order: 51820 is 0xCA6C and is sent as CA 6C.
Bytes sockaddr4(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  return raw(sa);
}

// Flow information and scope id stay zero from the initialisation, and all 28 bytes of the
// structure take part in the comparison.
Bytes sockaddr6(const char* address, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, address, &sa.sin6_addr);
  return raw(sa);
}

// Works on its own copy, so the caller's bytes stay whole. The count has to be no larger than the
// input, because resize would otherwise append zeros instead of cutting.
Bytes firstBytes(Bytes bytes, size_t count) {
  bytes.resize(count);
  return bytes;
}

// Family, address and mask are written in the order the SET rows expect. Nothing checks that they
// agree, and the malformed dump rows use that to pair AF_INET6 with four address bytes or an IPv4
// address with length 33.
Bytes allowedIp(uint16_t family, Bytes address, uint8_t bits) {
  return nest(0, {attr(WGALLOWEDIP_A_FAMILY, raw(family)), attr(WGALLOWEDIP_A_IPADDR, address),
                  attr(WGALLOWEDIP_A_CIDR_MASK, raw(bits))});
}

Bytes setMessage(std::initializer_list<Bytes> attributes) {
  return tlv::genlMessage(Family, NLM_F_REQUEST | NLM_F_ACK, WG_CMD_SET_DEVICE, WG_GENL_VERSION, attributes);
}

// Each row compares the complete message, so the order of attributes, their padding and the
// absence of an attribute are all fixed, not just the values.
TEST(WgSetDevice, MessagesFollowTheKernelLayout) {
  WgDeviceConfig full;
  full.privateKey = key(1);
  full.listenPort = 51820;
  full.fwmark = 0x7477;
  full.peers.push_back(WgPeerConfig{key(100), true, {prefix("10.0.0.1/24")},
                                    WgEndpoint{base::parseIpAddress("192.0.2.1"), 51820}, 25});

  WgDeviceConfig keepPeers;
  keepPeers.privateKey = key(2);
  // Without the replace flag the expected message has no WGDEVICE_A_FLAGS attribute at all, rather
  // than one holding zero.
  keepPeers.replacePeers = false;
  // The false and the nullopt each make an attribute disappear: no peer flags and no keepalive
  // interval. One peer may mix address families, and its prefixes keep the order given here.
  keepPeers.peers.push_back(WgPeerConfig{key(50), false, {prefix("fd00::/64"), prefix("0.0.0.0/0")},
                                         WgEndpoint{base::parseIpAddress("2001:db8::1"), 443}, std::nullopt});

  WgDeviceConfig noPeers;
  noPeers.privateKey = key(3);
  // Zero is a value to send, unlike an unset option. This row expects port and mark attributes
  // holding 0, while keepPeers, which sets neither, expects neither attribute.
  noPeers.listenPort = 0;
  noPeers.fwmark = 0;

  WgDeviceConfig keepaliveOff;
  keepaliveOff.privateKey = key(4);
  // An interval of 0 must be sent, since leaving it out would keep the old interval. The empty
  // prefix list yields no WGPEER_A_ALLOWEDIPS at all, so it is the replace flag alone that empties
  // the peer's list.
  keepaliveOff.peers.push_back(WgPeerConfig{key(9), true, {}, std::nullopt, 0});

  const struct Row {
    const char* what;
    WgDeviceConfig config;
    Bytes expected;
  } rows[] = {
      {"port, mark, replace, a peer with an IPv4 endpoint and keepalive", full,
       setMessage({attr(WGDEVICE_A_IFNAME, tlv::str("wg0")), attr(WGDEVICE_A_PRIVATE_KEY, bytesOf(key(1))),
                   attr(WGDEVICE_A_LISTEN_PORT, raw<uint16_t>(51820)), attr(WGDEVICE_A_FWMARK, raw<uint32_t>(0x7477)),
                   attr(WGDEVICE_A_FLAGS, raw<uint32_t>(WGDEVICE_F_REPLACE_PEERS)),
                   nest(WGDEVICE_A_PEERS,
                        {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(100))),
                                  attr(WGPEER_A_FLAGS, raw<uint32_t>(WGPEER_F_REPLACE_ALLOWEDIPS)),
                                  attr(WGPEER_A_ENDPOINT, sockaddr4("192.0.2.1", 51820)),
                                  attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, raw<uint16_t>(25)),
                                  nest(WGPEER_A_ALLOWEDIPS, {allowedIp(AF_INET, {10, 0, 0, 1}, 24)})})})})},
      {"no port, peers kept, IPv6 endpoint, allowed IPs added", keepPeers,
       setMessage({attr(WGDEVICE_A_IFNAME, tlv::str("wg0")), attr(WGDEVICE_A_PRIVATE_KEY, bytesOf(key(2))),
                   nest(WGDEVICE_A_PEERS,
                        {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(50))),
                                  attr(WGPEER_A_ENDPOINT, sockaddr6("2001:db8::1", 443)),
                                  nest(WGPEER_A_ALLOWEDIPS,
                                       {allowedIp(AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64),
                                        allowedIp(AF_INET, {0, 0, 0, 0}, 0)})})})})},
      {"no peers at all: every peer removed, port chosen by the kernel, mark cleared", noPeers,
       setMessage({attr(WGDEVICE_A_IFNAME, tlv::str("wg0")), attr(WGDEVICE_A_PRIVATE_KEY, bytesOf(key(3))),
                   attr(WGDEVICE_A_LISTEN_PORT, raw<uint16_t>(0)), attr(WGDEVICE_A_FWMARK, raw<uint32_t>(0)),
                   attr(WGDEVICE_A_FLAGS, raw<uint32_t>(WGDEVICE_F_REPLACE_PEERS))})},
      {"keepalive turned off, allowed IPs emptied", keepaliveOff,
       setMessage({attr(WGDEVICE_A_IFNAME, tlv::str("wg0")), attr(WGDEVICE_A_PRIVATE_KEY, bytesOf(key(4))),
                   attr(WGDEVICE_A_FLAGS, raw<uint32_t>(WGDEVICE_F_REPLACE_PEERS)),
                   nest(WGDEVICE_A_PEERS,
                        {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(9))),
                                  attr(WGPEER_A_FLAGS, raw<uint32_t>(WGPEER_F_REPLACE_ALLOWEDIPS)),
                                  attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, raw<uint16_t>(0))})})})},
  };
  for (const Row& row : rows) {
    const auto messages = encodeSetDevice("wg0", row.config, Family);
    // This has to be an ASSERT, because the next line reads messages[0] and an empty result would
    // have no such element.
    ASSERT_EQ(messages.size(), 1u) << row.what;
    EXPECT_EQ(messages[0], row.expected) << row.what;
  }
}

TEST(WgSetDevice, RefusesWhatTheProtocolCannotCarry) {
  WgDeviceConfig keepalive;
  // One more than the 16-bit attribute can hold. Cut to 16 bits it would become 0, which means
  // keepalive off, so it has to be refused rather than narrowed.
  keepalive.peers.push_back(WgPeerConfig{key(1), true, {}, std::nullopt, 65536});
  WgDeviceConfig noAddress;
  noAddress.peers.push_back(WgPeerConfig{key(1), true, {base::IpPrefix{}}, std::nullopt, std::nullopt});
  WgDeviceConfig longPrefix;
  // Built field by field, so that the length of 33 reaches the encoder without passing through the
  // text parser. An IPv4 address has only 32 bits.
  longPrefix.peers.push_back(WgPeerConfig{key(1), true, {base::IpPrefix{base::parseIpAddress("10.0.0.1"), 33}}, std::nullopt, std::nullopt});
  const struct Row {
    // An interface name shares its 16 bytes (IFNAMSIZ) with a terminating zero. Fifteen characters
    // are therefore the longest name accepted and sixteen give ENAMETOOLONG.
    std::string name;
    WgDeviceConfig config;
    int code;
  } rows[] = {
      {"wg0", keepalive, EINVAL},
      {"wg0", noAddress, EINVAL},
      {"wg0", longPrefix, EINVAL},
      {std::string(15, 'x'), WgDeviceConfig{}, 0},
      {std::string(16, 'x'), WgDeviceConfig{}, ENAMETOOLONG},
  };
  for (const Row& row : rows) {
    // Starts at 0 for each row, so a call that throws nothing is compared as 0, the code of the
    // accepted row. An exception of another type is not caught here and fails the test.
    int code = 0;
    try {
      encodeSetDevice(row.name, row.config, Family);
    } catch (const std::system_error& e) {
      code = e.code().value();
    }
    EXPECT_EQ(code, row.code) << row.name;
  }
}

// A peer as the messages carry it, with the parts gathered from every message it appears in.
struct SentPeer {
  // Stays all zero if an entry has no key attribute. No key made by key() is all zero, so such an
  // entry cannot pass for a configured peer.
  WgKey publicKey{};
  std::vector<Bytes> allowedIps;  // the IPADDR payloads, in order
  int parts = 0;
  // Summed over the parts of the peer, as is the endpoint count below. Both must come to exactly
  // 1.
  int partsWithFlags = 0;
  int partsWithEndpoint = 0;
};

// Encodes 40 peers, takes every message apart again, joins the pieces of each peer and compares
// the result with the configuration. The exact split points are left open; only the size limit and
// the placement of attributes are checked.
TEST(WgSetDevice, LargeConfigurationIsSplitAndEveryPartIsInItsPlace) {
  WgDeviceConfig config;
  config.privateKey = key(7);
  config.listenPort = 51820;
  for (int p = 0; p < 40; ++p) {
    WgPeerConfig peer;
    peer.publicKey = key(static_cast<uint8_t>(p));
    peer.endpoint = WgEndpoint{base::IpAddress::v4(0xC0000200u + static_cast<uint32_t>(p)), 51820};
    peer.persistentKeepalive = 25;
    // Peer 5 alone needs several messages.
    const int count = p == 5 ? 400 : 20;
    // On the wire one IPv4 entry takes 28 bytes: 4 for the nest header and 8 each for family,
    // address and mask with padding. The 400 entries of peer 5 thus need 11200 bytes, against 560
    // for any other peer.
    for (int i = 0; i < count; ++i) {
      // The shift binds tighter than the or, so the address reads 10.p.(i / 256).(i % 256). Peer 5
      // with i = 399 gets 10.5.1.143. All addresses differ, so a lost, doubled or misplaced entry
      // shows in the final comparison.
      peer.allowedIps.push_back(base::IpPrefix{base::IpAddress::v4(0x0A000000u + static_cast<uint32_t>(p << 16 | i)), 32});
    }
    config.peers.push_back(peer);
  }

  const auto messages = encodeSetDevice("wg0", config, Family);
  ASSERT_GT(messages.size(), 4u);

  std::vector<SentPeer> sent;
  // Keyed by message index, so its size is the number of different messages that carry peer 5.
  std::map<size_t, int> messagesOfPeer5;
  for (size_t m = 0; m < messages.size(); ++m) {
    const Bytes& message = messages[m];
    EXPECT_LE(message.size(), WgMaxMessageSize);
    // Each message is a request of its own, so the length in its header must cover exactly its own
    // buffer.
    EXPECT_EQ(tlv::header(message).nlmsg_len, message.size());
    EXPECT_EQ(tlv::header(message).nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
    // The top-level attribute kinds in the order met. They are compared as a whole once the
    // message has been walked.
    std::vector<uint16_t> kinds;
    for (const auto& device : tlv::genlAttributes(message)) {
      kinds.push_back(device.kind());
      if (device.kind() != WGDEVICE_A_PEERS) continue;
      EXPECT_TRUE(device.nested());
      for (const auto& entry : tlv::split(device.payload)) {
        EXPECT_TRUE(entry.nested());
        SentPeer part;
        part.parts = 1;
        for (const auto& a : tlv::split(entry.payload)) {
          if (a.kind() == WGPEER_A_PUBLIC_KEY) std::copy(a.payload.begin(), a.payload.end(), part.publicKey.begin());
          if (a.kind() == WGPEER_A_FLAGS) ++part.partsWithFlags;
          if (a.kind() == WGPEER_A_ENDPOINT) ++part.partsWithEndpoint;
          if (a.kind() != WGPEER_A_ALLOWEDIPS) continue;
          for (const auto& ip : tlv::split(a.payload)) {
            for (const auto& field : tlv::split(ip.payload)) {
              if (field.kind() == WGALLOWEDIP_A_IPADDR) part.allowedIps.push_back(field.payload);
            }
          }
        }
        if (part.publicKey == key(5)) ++messagesOfPeer5[m];
        // Only neighbouring entries are joined. If another peer came between two parts of the same
        // one, that peer would appear twice in the list and the count after the loop would fail.
        if (!sent.empty() && sent.back().publicKey == part.publicKey) {
          SentPeer& whole = sent.back();
          whole.allowedIps.insert(whole.allowedIps.end(), part.allowedIps.begin(), part.allowedIps.end());
          ++whole.parts;
          whole.partsWithFlags += part.partsWithFlags;
          whole.partsWithEndpoint += part.partsWithEndpoint;
          // A continuation carries nothing but the key and more allowed IPs.
          EXPECT_EQ(part.partsWithFlags + part.partsWithEndpoint, 0);
        } else {
          sent.push_back(part);
        }
      }
    }
    // The replace flag may appear in the first message only. In a later one it would make the
    // kernel remove the peers that the earlier messages had just added.
    if (m == 0) {
      // There is no WGDEVICE_A_FWMARK here because the configuration leaves the mark unset.
      EXPECT_EQ(kinds, (std::vector<uint16_t>{WGDEVICE_A_IFNAME, WGDEVICE_A_PRIVATE_KEY, WGDEVICE_A_LISTEN_PORT,
                                              WGDEVICE_A_FLAGS, WGDEVICE_A_PEERS}));
    } else {
      // The kernel handles each message by itself, so every one has to name the interface again.
      EXPECT_EQ(kinds, (std::vector<uint16_t>{WGDEVICE_A_IFNAME, WGDEVICE_A_PEERS})) << "message " << m;
    }
  }

  // With three messages or more, at least one in the middle holds nothing but peer 5. That covers
  // a continuation which is itself continued, not just a peer crossing one boundary.
  EXPECT_GE(messagesOfPeer5.size(), 3u);
  // Must stop the test on a mismatch, since the loop uses the same index for both lists.
  ASSERT_EQ(sent.size(), config.peers.size());
  for (size_t p = 0; p < sent.size(); ++p) {
    const WgPeerConfig& want = config.peers[p];
    EXPECT_EQ(sent[p].publicKey, want.publicKey) << p;
    // A second replace flag on a continuation would throw away the allowed IPs sent with the part
    // before it.
    EXPECT_EQ(sent[p].partsWithFlags, 1) << p;
    EXPECT_EQ(sent[p].partsWithEndpoint, 1) << p;
    ASSERT_EQ(sent[p].allowedIps.size(), want.allowedIps.size()) << p;
    for (size_t i = 0; i < want.allowedIps.size(); ++i) {
      // An IPv4 address occupies the first four of these bytes, and only those are sent.
      const auto& bytes = want.allowedIps[i].address.bytes();
      EXPECT_EQ(sent[p].allowedIps[i], Bytes(bytes.begin(), bytes.begin() + 4)) << p << "/" << i;
    }
  }
}

// NLM_F_MULTI marks a message as one part of a longer reply, as the kernel does for a dump.
Bytes dumpMessage(std::initializer_list<Bytes> attributes) {
  return tlv::genlMessage(Family, NLM_F_MULTI, WG_CMD_GET_DEVICE, WG_GENL_VERSION, attributes);
}

// The three messages cross a boundary twice: key(10) runs from the first into the second, and
// key(20) from the second into the third.
TEST(WgDumpDecoder, MergesAPeerContinuedInTheNextMessage) {
  const Bytes first = dumpMessage(
      {attr(WGDEVICE_A_IFINDEX, raw<uint32_t>(7)), attr(WGDEVICE_A_IFNAME, tlv::str("wg0")),
       attr(WGDEVICE_A_PRIVATE_KEY, bytesOf(key(1))), attr(WGDEVICE_A_PUBLIC_KEY, bytesOf(key(2))),
       attr(WGDEVICE_A_LISTEN_PORT, raw<uint16_t>(51820)), attr(WGDEVICE_A_FWMARK, raw<uint32_t>(0)),
       nest(WGDEVICE_A_PEERS,
            {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(10))), attr(WGPEER_A_PRESHARED_KEY, Bytes(32, 0)),
                      attr(WGPEER_A_ENDPOINT, sockaddr4("192.0.2.7", 51821)),
                      attr(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, raw<uint16_t>(25)),
                      attr(WGPEER_A_LAST_HANDSHAKE_TIME, raw(__kernel_timespec{1700000000, 123456789})),
                      attr(WGPEER_A_RX_BYTES, raw<uint64_t>(5000000000ULL)), attr(WGPEER_A_TX_BYTES, raw<uint64_t>(42)),
                      nest(WGPEER_A_ALLOWEDIPS,
                           {allowedIp(AF_INET, {10, 1, 0, 0}, 16), allowedIp(AF_INET, {10, 2, 3, 4}, 32)}),
                      attr(WGPEER_A_PROTOCOL_VERSION, raw<uint32_t>(1))})})});
  // Repeating the public key is what marks the first entry as a continuation. The second entry has
  // a different key and so begins a new peer, which makes this message both end one peer and open
  // another.
  const Bytes second = dumpMessage(
      {attr(WGDEVICE_A_IFNAME, tlv::str("wg0")),
       nest(WGDEVICE_A_PEERS,
            {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(10))),
                      nest(WGPEER_A_ALLOWEDIPS,
                           {allowedIp(AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128)})}),
             nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(20))),
                      attr(WGPEER_A_ENDPOINT, sockaddr6("2001:db8::9", 443)),
                      attr(WGPEER_A_LAST_HANDSHAKE_TIME, raw(__kernel_timespec{0, 0}))})})});
  const Bytes third = dumpMessage(
      {attr(WGDEVICE_A_IFNAME, tlv::str("wg0")),
       nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(20))),
                                        nest(WGPEER_A_ALLOWEDIPS, {allowedIp(AF_INET, {0, 0, 0, 0}, 0)})})})});

  WgDumpDecoder decoder;
  // The messages go in as the kernel would send them, since a continuation has meaning only after
  // the start of its peer.
  for (const Bytes* message : {&first, &second, &third}) decoder.add(tlv::header(*message));
  const WgDeviceState state = decoder.take();

  EXPECT_EQ(state.name, "wg0");
  EXPECT_TRUE(state.hasPrivateKey);
  EXPECT_EQ(state.privateKey, key(1));
  EXPECT_EQ(state.listenPort, 51820);
  // The messages hold four peer entries, and merging must bring them down to two.
  ASSERT_EQ(state.peers.size(), 2u);

  const WgPeerState& a = state.peers[0];
  EXPECT_EQ(a.publicKey, key(10));
  EXPECT_EQ(a.endpoint, "192.0.2.7:51821");
  EXPECT_EQ(a.persistentKeepalive, 25u);
  EXPECT_EQ(a.lastHandshakeSeconds, 1700000000);
  EXPECT_EQ(a.lastHandshakeNanoseconds, 123456789);
  // Larger than 32 bits can hold; a counter cut to 32 bits would read 705032704.
  EXPECT_EQ(a.rxBytes, 5000000000ULL);
  EXPECT_EQ(a.txBytes, 42u);
  // Two from the first message and one from the second, appended in order. A decoder that replaced
  // the list on a continuation would leave one.
  ASSERT_EQ(a.allowedIps.size(), 3u);
  EXPECT_EQ(a.allowedIps[0].toString(), "10.1.0.0/16");
  EXPECT_EQ(a.allowedIps[1].toString(), "10.2.3.4/32");
  EXPECT_EQ(a.allowedIps[2].toString(), "fd00::1/128");

  const WgPeerState& b = state.peers[1];
  EXPECT_EQ(b.publicKey, key(20));
  EXPECT_EQ(b.endpoint, "[2001:db8::9]:443");
  EXPECT_EQ(b.lastHandshakeSeconds, 0);
  ASSERT_EQ(b.allowedIps.size(), 1u);
  // The default route is zero in both address and length, so it must be kept as an entry and still
  // be known as IPv4.
  EXPECT_EQ(b.allowedIps[0].bits, 0);
  EXPECT_TRUE(b.allowedIps[0].address.is4());

  // The decoder starts over after take().
  EXPECT_TRUE(decoder.take().peers.empty());
}

TEST(WgDumpDecoder, RefusesMalformedMessages) {
  const struct Row {
    const char* what;
    // Each message has one defect. The truncated endpoint is cut to 16 bytes, just the size of an
    // IPv4 socket address, while its family still says AF_INET6. The length therefore has to be
    // judged by the family.
    Bytes message;
  } rows[] = {
      {"peer without a public key",
       dumpMessage({nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_TX_BYTES, raw<uint64_t>(1))})})})},
      {"short private key", dumpMessage({attr(WGDEVICE_A_PRIVATE_KEY, Bytes(31, 1))})},
      {"listen port of four bytes", dumpMessage({attr(WGDEVICE_A_LISTEN_PORT, raw<uint32_t>(1))})},
      {"IPv4 prefix longer than 32",
       dumpMessage({nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(1))),
                                                     nest(WGPEER_A_ALLOWEDIPS, {allowedIp(AF_INET, {10, 0, 0, 0}, 33)})})})})},
      {"allowed IP address of the wrong family size",
       dumpMessage({nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(1))),
                                                     nest(WGPEER_A_ALLOWEDIPS, {allowedIp(AF_INET6, {10, 0, 0, 0}, 8)})})})})},
      {"allowed IP without a family",
       dumpMessage({nest(WGDEVICE_A_PEERS,
                         {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(1))),
                                   nest(WGPEER_A_ALLOWEDIPS, {nest(0, {attr(WGALLOWEDIP_A_IPADDR, Bytes{10, 0, 0, 0}),
                                                                       attr(WGALLOWEDIP_A_CIDR_MASK, raw<uint8_t>(8))})})})})})},
      {"truncated IPv6 endpoint",
       dumpMessage({nest(WGDEVICE_A_PEERS, {nest(0, {attr(WGPEER_A_PUBLIC_KEY, bytesOf(key(1))),
                                                     attr(WGPEER_A_ENDPOINT, firstBytes(sockaddr6("::1", 1), 16))})})})},
      {"another command", tlv::genlMessage(Family, NLM_F_MULTI, WG_CMD_SET_DEVICE, 1, {})},
  };
  for (const Row& row : rows) {
    // A fresh decoder for each row, so nothing left from a refused message can affect the next.
    WgDumpDecoder decoder;
    try {
      decoder.add(tlv::header(row.message));
      // Records the failure without ending the test, so the remaining rows still run.
      ADD_FAILURE() << row.what << ": accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EBADMSG) << row.what;
    }
  }
}

TEST(WgFamily, LookupAndGetRequests) {
  // The lookup goes to the controller, whose id GENL_ID_CTRL is fixed, because the id of the
  // wireguard family is not known before the reply.
  EXPECT_EQ(encodeGetFamily("wireguard"),
            tlv::genlMessage(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, 1,
                             {attr(CTRL_ATTR_FAMILY_NAME, tlv::str("wireguard"))}));
  // No NLM_F_ACK here, as a dump is closed by its own end message.
  EXPECT_EQ(encodeGetDevice("wg0", Family),
            tlv::genlMessage(Family, NLM_F_REQUEST | NLM_F_DUMP, WG_CMD_GET_DEVICE, WG_GENL_VERSION,
                             {attr(WGDEVICE_A_IFNAME, tlv::str("wg0"))}));

  // The id 0x22 differs from Family, so the right answer can only come from the attribute.
  const Bytes reply = tlv::genlMessage(GENL_ID_CTRL, 0, CTRL_CMD_NEWFAMILY, 2,
                                       {attr(CTRL_ATTR_FAMILY_NAME, tlv::str("wireguard")),
                                        attr(CTRL_ATTR_FAMILY_ID, raw<uint16_t>(0x22)),
                                        attr(CTRL_ATTR_VERSION, raw<uint32_t>(1))});
  EXPECT_EQ(decodeFamilyId(tlv::header(reply)), 0x22);
  // A reply that names the family but lacks its id must throw instead of yielding some default id.
  const Bytes noId = tlv::genlMessage(GENL_ID_CTRL, 0, CTRL_CMD_NEWFAMILY, 2, {attr(CTRL_ATTR_FAMILY_NAME, tlv::str("x"))});
  EXPECT_THROW(decodeFamilyId(tlv::header(noId)), std::system_error);
}

}  // namespace
