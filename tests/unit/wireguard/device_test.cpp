// Two devices exchanging real UDP over loopback: handshakes on demand, data both ways, replays and
// forgeries and spoofed inner sources dropped, rekeying by time, cookies under load, and hostile
// datagrams that change nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "device_fixture.hpp"
#include "platform/wireguard/cookie.hpp"
#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/messages.hpp"

namespace {

using namespace wireguard;
using namespace std::chrono_literals;
using wgtest::getField;
using wgtest::ipv4Packet;

class DevicePair : public ::testing::Test {
 protected:
  explicit DevicePair(bool underLoad = false) : a("wgA", &clock), b("wgB", &clock, underLoad), relay(a.port, b.port) {
    a.device->ipcSet("public_key=" + b.publicHex() + "\nendpoint=127.0.0.1:" + std::to_string(relay.port()) +
                     "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n");
    b.device->ipcSet("public_key=" + a.publicHex() + "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n");
  }

  // Sends a packet from A's side and expects it, byte for byte, out of B's TUN.
  void expectAToB(const std::vector<uint8_t>& packet) {
    a.pipe.send(packet);
    const auto received = b.pipe.receive(5s);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, packet);
  }
  void expectBToA(const std::vector<uint8_t>& packet) {
    b.pipe.send(packet);
    const auto received = a.pipe.receive(5s);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, packet);
  }

  std::vector<std::vector<uint8_t>> transportFromA() {
    std::vector<std::vector<uint8_t>> out;
    for (auto& datagram : relay.seen(a.port)) {
      if (datagram[0] == 4 && datagram.size() > transport::MinSize) out.push_back(datagram);
    }
    return out;
  }

  // Pokes both control threads after the clock moved (a configuration call wakes them).
  void poke() {
    a.device->ipcSet("");
    b.device->ipcSet("");
  }

  // Lets `total` pass in one-second steps and waits after each until the relay has seen no datagram
  // for a little while, so that timers fire in their real order rather than all at once.
  void elapse(Nanos total) {
    for (Nanos passed{0}; passed < total; passed += 1s) {
      clock.advance(std::min<Nanos>(1s, total - passed));
      poke();
      size_t count = relay.seen(a.port).size() + relay.seen(b.port).size();
      for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(5ms);
        const size_t now = relay.seen(a.port).size() + relay.seen(b.port).size();
        quiet = now == count ? quiet + 1 : 0;
        count = now;
      }
    }
  }

  wgtest::FakeClock clock;
  wgtest::Node a;
  wgtest::Node b;
  wgtest::Relay relay;
};

TEST_F(DevicePair, HandshakeOnDemandThenDataBothWays) {
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 5));
  expectBToA(ipv4Packet("10.0.0.2", "10.0.0.1", 1));
  // Sizes around the padding multiple and the MTU, and IPv6.
  for (size_t payload : {0u, 15u, 16u, 17u, 1391u, 1392u, 1500u}) expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", payload));
  expectBToA(wgtest::ipv6Packet("fd00::2", "fd00::1", 100));

  const std::string getA = a.device->ipcGet();
  const std::string getB = b.device->ipcGet();
  EXPECT_NE(getField(getA, b.publicHex(), "last_handshake_time_sec"), "0");
  EXPECT_NE(getField(getB, a.publicHex(), "last_handshake_time_sec"), "0");
  EXPECT_GT(std::stoull(getField(getA, b.publicHex(), "tx_bytes")), 1500u);
  EXPECT_GT(std::stoull(getField(getB, a.publicHex(), "rx_bytes")), 1500u);
  // B learnt A's endpoint from the handshake: the relay's address.
  EXPECT_EQ(getField(getB, a.publicHex(), "endpoint"), "127.0.0.1:" + std::to_string(relay.port()));
  // Padding: the 5-byte-payload packet (33 bytes) travelled as 48 padded bytes + 32.
  bool sawPadded = false;
  for (const auto& datagram : transportFromA()) sawPadded = sawPadded || datagram.size() == 48 + 32;
  EXPECT_TRUE(sawPadded);
}

TEST_F(DevicePair, ReplaysForgeriesAndSpoofedSourcesAreDropped) {
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 40));
  const auto captured = transportFromA();
  ASSERT_FALSE(captured.empty());
  const std::vector<uint8_t> replay = captured.back();
  const std::string endpointBefore = getField(b.device->ipcGet(), a.publicHex(), "endpoint");

  // The same datagram again, through the relay and from another port: not delivered, no roaming.
  relay.inject(b.port, replay);
  const uint16_t stranger = wgtest::sendFromElsewhere(b.port, replay);
  EXPECT_FALSE(b.pipe.receive(300ms).has_value());
  EXPECT_EQ(getField(b.device->ipcGet(), a.publicHex(), "endpoint"), endpointBefore);
  EXPECT_NE(endpointBefore, "127.0.0.1:" + std::to_string(stranger));

  // A forged copy (one ciphertext bit flipped, counter moved on).
  std::vector<uint8_t> forged = replay;
  forged[8] ^= 0x40;
  forged[20] ^= 1;
  relay.inject(b.port, forged);
  EXPECT_FALSE(b.pipe.receive(300ms).has_value());

  // An inner source that B does not allow from A: decrypted, counted, but not delivered.
  const uint64_t rxBefore = std::stoull(getField(b.device->ipcGet(), a.publicHex(), "rx_bytes"));
  a.pipe.send(ipv4Packet("10.9.9.9", "10.0.0.2", 40));
  EXPECT_FALSE(b.pipe.receive(300ms).has_value());
  EXPECT_GT(std::stoull(getField(b.device->ipcGet(), a.publicHex(), "rx_bytes")), rxBefore);
  // A destination A has no route for never leaves A.
  const size_t sentBefore = relay.seen(a.port).size();
  a.pipe.send(ipv4Packet("10.0.0.1", "10.7.7.7", 40));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.seen(a.port).size(), sentBefore);

  // The session is unharmed.
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 41));
}

TEST_F(DevicePair, RekeysAfterTwoMinutesAndRejectsStaleSessions) {
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  expectBToA(ipv4Packet("10.0.0.2", "10.0.0.1", 10));
  const long first = std::stol(getField(a.device->ipcGet(), b.publicHex(), "last_handshake_time_sec"));

  // Past REKEY_AFTER_TIME the initiator still sends on the old session but starts a new handshake.
  elapse(RekeyAfterTime + 1s);
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 11));
  long second = first;
  for (int i = 0; i < 100 && second == first; ++i) {
    std::this_thread::sleep_for(20ms);
    second = std::stol(getField(a.device->ipcGet(), b.publicHex(), "last_handshake_time_sec"));
  }
  EXPECT_GE(second, first + 120);
  expectBToA(ipv4Packet("10.0.0.2", "10.0.0.1", 12));

  // After REJECT_AFTER_TIME with no handshake, the old session is unusable and a new one is made on demand.
  elapse(RejectAfterTime + 1s);
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 13));
  EXPECT_GE(std::stol(getField(a.device->ipcGet(), b.publicHex(), "last_handshake_time_sec")), second + 180);
}

TEST_F(DevicePair, PassiveKeepaliveTenSecondsAfterData) {
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  expectBToA(ipv4Packet("10.0.0.2", "10.0.0.1", 10));
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  const auto keepalives = [&] {
    size_t n = 0;
    for (const auto& datagram : relay.seen(b.port)) n += datagram[0] == 4 && datagram.size() == transport::MinSize;
    return n;
  };
  const size_t before = keepalives();
  clock.advance(KeepaliveTimeout + 1s);
  poke();
  for (int i = 0; i < 100 && keepalives() == before; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(keepalives(), before + 1);
}

TEST_F(DevicePair, HostileDatagramsChangeNothing) {
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 10));
  const std::string before = b.device->ipcGet();
  std::vector<std::vector<uint8_t>> hostile = {
      {},
      {1},
      {1, 0, 0},
      std::vector<uint8_t>(initiation::Size - 1, 0),
      std::vector<uint8_t>(initiation::Size + 1, 0),
      std::vector<uint8_t>(response::Size, 0),
      std::vector<uint8_t>(cookie_reply::Size, 0),
      std::vector<uint8_t>(transport::MinSize - 1, 0),
      std::vector<uint8_t>(200, 0xff),
  };
  hostile[3][0] = 1;
  hostile[4][0] = 1;
  hostile[5][0] = 2;
  hostile[6][0] = 3;
  hostile[7][0] = 4;
  // Well-sized messages of each type with random contents, and with a non-zero reserved byte.
  for (uint8_t type = 1; type <= 5; ++type) {
    const size_t size = type == 1 ? initiation::Size : type == 2 ? response::Size : type == 3 ? cookie_reply::Size : 96;
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> datagram(size);
      crypto::randomBytes(datagram.data(), size);
      datagram[0] = type;
      datagram[1] = datagram[2] = datagram[3] = 0;
      if (round % 5 == 0) datagram[2] = 1;
      hostile.push_back(datagram);
    }
  }
  // A real message from the session with its receiver index changed.
  std::vector<uint8_t> unknownIndex = transportFromA().back();
  unknownIndex[4] ^= 0xff;
  hostile.push_back(unknownIndex);
  for (const auto& datagram : hostile) wgtest::sendFromElsewhere(b.port, datagram);
  EXPECT_FALSE(b.pipe.receive(300ms).has_value());
  EXPECT_EQ(b.device->ipcGet(), before);
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 11));
}

TEST_F(DevicePair, InitiationFloodIsAnsweredWithCookies) {
  // Initiations with a valid mac1 (anyone who knows B's public key can make one) and junk inside:
  // each costs B a Diffie-Hellman, so a burst backs up its queue and B starts demanding cookies.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(b.port);
  const MacKeys keys = MacKeys::forKey(crypto::publicKeyOf(b.key));
  std::vector<uint8_t> message(initiation::Size);
  for (int i = 0; i < 3000; ++i) {
    crypto::randomBytes(message.data(), initiation::Mac1);
    message[0] = 1;
    message[1] = message[2] = message[3] = 0;
    crypto::mac(std::span<uint8_t, crypto::MacSize>(message.data() + initiation::Mac1, crypto::MacSize), keys.mac1,
                {message.data(), initiation::Mac1});
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  size_t cookieReplies = 0;
  std::vector<uint8_t> reply(256);
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 2000) > 0) {
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    cookieReplies += n == static_cast<ssize_t>(cookie_reply::Size) && reply[0] == 3;
  }
  ::close(fd);
  EXPECT_GT(cookieReplies, 0u);
  // Once the flood is over and the load flag has lapsed (a second later), the real peer gets through.
  clock.advance(2s);
  poke();
  expectAToB(ipv4Packet("10.0.0.1", "10.0.0.2", 30));
}

class DevicePairUnderLoad : public DevicePair {
 protected:
  DevicePairUnderLoad() : DevicePair(true) {}
};

TEST_F(DevicePairUnderLoad, CookieReplyThenRetransmissionWithMac2Succeeds) {
  a.pipe.send(ipv4Packet("10.0.0.1", "10.0.0.2", 20));
  const auto cookieReplies = [&] {
    size_t n = 0;
    for (const auto& datagram : relay.seen(b.port)) n += datagram[0] == 3;
    return n;
  };
  for (int i = 0; i < 100 && cookieReplies() == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(cookieReplies(), 1u);
  // No immediate resend: the next retransmission carries mac2.
  EXPECT_FALSE(b.pipe.receive(200ms).has_value());
  clock.advance(RekeyTimeout + MaxJitter);
  poke();
  const auto received = b.pipe.receive(5s);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received, ipv4Packet("10.0.0.1", "10.0.0.2", 20));
  EXPECT_EQ(cookieReplies(), 1u);
}

}  // namespace
