// mac1, mac2 and cookie replies between a sender (generator) and a receiver (checker).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/wireguard/cookie.hpp"
#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/endpoint.hpp"

namespace {

using namespace wireguard;

constexpr Nanos T0 = 1000s;

struct Pair {
  PublicKey receiverKey = crypto::publicKeyOf(crypto::generatePrivateKey());
  CookieChecker checker;
  CookieGenerator generator;
  Pair() {
    checker.setPublicKey(receiverKey);
    generator.setPeerKey(receiverKey);
  }
};

std::array<uint8_t, initiation::Size> initiationMessage() {
  std::array<uint8_t, initiation::Size> message{};
  crypto::randomBytes(message.data(), initiation::Mac1);
  message[0] = 1;
  message[1] = message[2] = message[3] = 0;
  return message;
}

const EndpointBytes source = plainEndpoint{base::parseIpAddress("192.0.2.7"), 51820}.dstToBytes();

TEST(Cookie, Mac1GuardsEveryByteAndTheRecipientKey) {
  Pair pair;
  auto message = initiationMessage();
  pair.generator.addMacs(message, T0);
  EXPECT_TRUE(pair.checker.checkMac1(message));
  auto flipped = message;
  flipped[50] ^= 1;
  EXPECT_FALSE(pair.checker.checkMac1(flipped));
  // Addressed to another key: refused.
  CookieChecker other;
  other.setPublicKey(crypto::publicKeyOf(crypto::generatePrivateKey()));
  EXPECT_FALSE(other.checkMac1(message));
  // Without a cookie, mac2 is zero and does not pass.
  EXPECT_TRUE(std::all_of(message.begin() + initiation::Mac2, message.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(pair.checker.checkMac2(message, source.span(), T0));
}

TEST(Cookie, ReplyGivesACookieThatPassesMac2ForThatSourceOnly) {
  Pair pair;
  auto first = initiationMessage();
  pair.generator.addMacs(first, T0);
  std::array<uint8_t, cookie_reply::Size> reply{};
  pair.checker.createReply(reply, first, source.span(), T0);
  EXPECT_EQ(reply[0], 3);
  EXPECT_EQ(std::memcmp(reply.data() + cookie_reply::Receiver, first.data() + initiation::Sender, 4), 0);
  ASSERT_TRUE(pair.generator.consumeReply(reply, T0 + 1s));
  // One reply per message: the same reply again is refused.
  EXPECT_FALSE(pair.generator.consumeReply(reply, T0 + 1s));

  auto second = initiationMessage();
  pair.generator.addMacs(second, T0 + 2s);
  EXPECT_TRUE(pair.checker.checkMac1(second));
  EXPECT_TRUE(pair.checker.checkMac2(second, source.span(), T0 + 2s));
  const EndpointBytes otherPort = plainEndpoint{base::parseIpAddress("192.0.2.7"), 51821}.dstToBytes();
  EXPECT_FALSE(pair.checker.checkMac2(second, otherPort.span(), T0 + 2s));

  // The checker's secret rotates after two minutes: old cookies stop working.
  EXPECT_FALSE(pair.checker.checkMac2(second, source.span(), T0 + 2s + CookieRefreshTime));
  // And the sender stops using a cookie once it is two minutes old.
  auto late = initiationMessage();
  pair.generator.addMacs(late, T0 + 1s + CookieRefreshTime);
  EXPECT_TRUE(std::all_of(late.begin() + initiation::Mac2, late.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Cookie, ReplyForAnotherMessageOrTamperedIsRefused) {
  Pair pair;
  auto sent = initiationMessage();
  pair.generator.addMacs(sent, T0);
  // A reply bound to a different mac1 (someone else's message) does not decrypt.
  auto someoneElse = initiationMessage();
  CookieGenerator stranger;
  stranger.setPeerKey(pair.receiverKey);
  stranger.addMacs(someoneElse, T0);
  std::array<uint8_t, cookie_reply::Size> reply{};
  pair.checker.createReply(reply, someoneElse, source.span(), T0);
  EXPECT_FALSE(pair.generator.consumeReply(reply, T0));
  pair.checker.createReply(reply, sent, source.span(), T0);
  reply[40] ^= 1;
  EXPECT_FALSE(pair.generator.consumeReply(reply, T0));
  reply[40] ^= 1;
  EXPECT_TRUE(pair.generator.consumeReply(reply, T0));
  // A generator that has sent nothing accepts no reply.
  CookieGenerator fresh;
  fresh.setPeerKey(pair.receiverKey);
  EXPECT_FALSE(fresh.consumeReply(reply, T0));
}

}  // namespace
