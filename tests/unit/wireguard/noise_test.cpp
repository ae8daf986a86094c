// The handshake core against the published Noise test vector for this exact pattern (prologue
// "John Galt", one pre-shared key): both messages, the handshake hash and four transport messages.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/noise.hpp"

namespace {

using namespace wireguard;
using wgtest::hex;
using wgtest::unhex;

// Plays both sides in one process. The ephemeral keys are fixed inputs instead of random ones,
// which makes each message reproducible byte for byte and comparable with the vector.
TEST(Noise, MatchesTheIKpsk2Vector) {
  const auto prologue = unhex("4a6f686e2047616c74");
  const auto psk = wgtest::fromHex<32, SecretKey>("54686973206973206d7920417573747269616e20706572737065637469766521");
  const auto initStatic = wgtest::fromHex<32, SecretKey>("e6154a70103e72cf47569e0590b3019c1b3f4d47c1c87ee29bb70421ae1ce017");
  const auto initEphemeral = wgtest::fromHex<32, SecretKey>("893bf26ae2e3070dd5f2f5140fe7e8ebfd41d67dab9702ad3701a43e3ac93cbb");
  const auto respStatic = wgtest::fromHex<32, SecretKey>("4a362507e9fe2d27812c198405fd287088d09317c5a86fcf8ced5bda39e2e65f");
  const auto respEphemeral = wgtest::fromHex<32, SecretKey>("bbd2a72b5d076505598d37bf219749d1c66408dcdd6d6558d1c8d5aca2203197");
  const PublicKey respPublic = crypto::publicKeyOf(respStatic);
  const PublicKey initPublic = crypto::publicKeyOf(initStatic);
  // Checked before the handshake starts, so that a fault in deriving public keys shows up here and
  // not as a puzzling mismatch in message 1.
  ASSERT_EQ(hex(respPublic), "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");

  SecretKey staticStatic;
  // Diffie-Hellman gives both sides the same value, so this one result serves the initiator when
  // writing and the responder when reading.
  ASSERT_TRUE(crypto::dh(staticStatic.span(), initStatic, respPublic));

  // Message 1.
  const auto payload1 = unhex("4c756477696720766f6e204d69736573");
  // The initiator has to know the responder's static key beforehand: it goes into the starting
  // state together with the prologue.
  noise::SymmetricState initiator = noise::begin(prologue, respPublic);
  std::vector<uint8_t> message1(noise::initiationSize(payload1.size()));
  ASSERT_TRUE(noise::writeInitiation(initiator, initEphemeral, initPublic, respPublic, staticStatic, payload1, message1));
  EXPECT_EQ(hex(message1),
            "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad57527207feb56253c9c94"
            "a9e496782ecfcb2a75fbcaf1b52948cc48daefe660c62119ab5000980c84831215f2441eba616548e832985464cf17e51ee93109008"
            "399a21f7e13f");

  // The responder builds its own state from the same two inputs; any difference here would make
  // the first decryption fail.
  noise::SymmetricState responder = noise::begin(prologue, respPublic);
  PublicKey claimed{};
  // Reading takes two calls that must run in this order on one state. The first reveals who claims
  // to be calling; the second needs the static-static secret, which depends on that identity.
  ASSERT_TRUE(noise::readInitiationStatic(responder, respStatic, message1, claimed));
  EXPECT_EQ(claimed, initPublic);
  std::vector<uint8_t> opened1(payload1.size());
  ASSERT_TRUE(noise::readInitiationPayload(responder, staticStatic, message1, opened1));
  EXPECT_EQ(opened1, payload1);

  // Message 2.
  const auto payload2 = unhex("4d757272617920526f746862617264");
  std::vector<uint8_t> message2(noise::responseSize(payload2.size()));
  PublicKey initEphemeralPublic{};
  // Message 1 opens with the initiator's ephemeral public key in clear, 32 bytes, and the response
  // is computed against it.
  std::copy_n(message1.begin(), 32, initEphemeralPublic.begin());
  // Continues on the state left by reading message 1; a fresh state would have a different hash
  // and keys.
  ASSERT_TRUE(noise::writeResponse(responder, respEphemeral, initEphemeralPublic, initPublic, psk, payload2, message2));
  EXPECT_EQ(hex(message2),
            "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843cb765f2caef0751b8f007572dab0322217755c063"
            "2f365717edbf34d33e87a");
  std::vector<uint8_t> opened2(payload2.size());
  // Likewise needs the state that wrote message 1, along with the private halves of both initiator
  // keys.
  ASSERT_TRUE(noise::readResponse(initiator, initEphemeral, initStatic, psk, message2, opened2));
  EXPECT_EQ(opened2, payload2);

  // The hash covers the whole transcript, so equal values on both sides mean that they saw the
  // same handshake.
  EXPECT_EQ(hex(initiator.hash.span()), "f5191b875290abcd41347ac3622d9679688a7e980229cb937ef748336cfde0e5");
  EXPECT_EQ(hex(responder.hash.span()), hex(initiator.hash.span()));

  // Transport: the first key carries initiator -> responder; counters count per direction.
  SecretKey initSend, initReceive, respReceive, respSend;
  // The two outputs come in a fixed order, so the responder passes its receive key first where the
  // initiator passes its send key.
  noise::split(initiator, initSend, initReceive);
  noise::split(responder, respReceive, respSend);
  struct Transport {
    const char* payload;
    const char* sealed;
  };
  const Transport messages[] = {
      {"462e20412e20486179656b", "8153ca9833bc3c1b91a7e66e5f4d4f5b59bf9e64c2f20d15f0bba7"},
      {"4361726c204d656e676572", "07af0c9c86e1b4e80f36b04ff7688d51141af3debd0332f0a705ef"},
      {"4a65616e2d426170746973746520536179", "6ab1467c0448cc78394494abaaf23afce0e234315d6e2624dcbfa8a21c1c4d073d"},
      {"457567656e2042f6686d20766f6e2042617765726b", "dfc346c0d2296ae6cf1acf6f12b8456a1dba228cf8d8b774aacf1c47fc53aa80ebc7a4c292"},
  };
  // Senders alternate, so i / 2 is the counter within one direction: messages 0 and 2 use the
  // initiator's key with counters 0 and 1, messages 1 and 3 the responder's with 0 and 1.
  for (size_t i = 0; i < std::size(messages); ++i) {
    const bool fromInitiator = i % 2 == 0;
    const auto plain = unhex(messages[i].payload);
    // Room for the tag behind the ciphertext: the first payload of 11 bytes becomes 27.
    std::vector<uint8_t> sealed(plain.size() + crypto::TagSize);
    crypto::seal(fromInitiator ? initSend : respSend, i / 2, plain, {}, sealed.data());
    EXPECT_EQ(hex(sealed), messages[i].sealed) << "transport message " << i;
    std::vector<uint8_t> opened(plain.size());
    EXPECT_TRUE(crypto::open(fromInitiator ? respReceive : initReceive, i / 2, sealed, {}, opened.data()));
    EXPECT_EQ(opened, plain);
  }
}

TEST(Noise, TamperedMessagesAreRefused) {
  const SecretKey respStatic = crypto::generatePrivateKey();
  const SecretKey initStatic = crypto::generatePrivateKey();
  const PublicKey respPublic = crypto::publicKeyOf(respStatic);
  const PublicKey initPublic = crypto::publicKeyOf(initStatic);
  SecretKey staticStatic, psk;
  ASSERT_TRUE(crypto::dh(staticStatic.span(), initStatic, respPublic));
  const std::array<uint8_t, 12> payload{};
  noise::SymmetricState initiator = noise::begin(wgtest::bytesOf("prologue"), respPublic);
  std::vector<uint8_t> message(noise::initiationSize(payload.size()));
  ASSERT_TRUE(noise::writeInitiation(initiator, crypto::generatePrivateKey(), initPublic, respPublic, staticStatic,
                                     payload, message));
  // Every byte matters: the static key and payload are authenticated against the running hash.
  for (size_t at : {0u, 40u, 90u, static_cast<unsigned>(message.size() - 1)}) {
    // The offsets hit each part of the 108-byte message: 0 the ephemeral key, 40 the encrypted
    // static key, 90 the encrypted payload, and 107 the final tag. A new copy each round keeps it
    // to one flipped bit.
    std::vector<uint8_t> bad = message;
    bad[at] ^= 0x80;
    // Reading changes the state, so each attempt needs a fresh one.
    noise::SymmetricState responder = noise::begin(wgtest::bytesOf("prologue"), respPublic);
    PublicKey claimed{};
    std::array<uint8_t, 12> opened{};
    // Refusal at either step counts: the payload is only tried once the static key has opened.
    const bool ok = noise::readInitiationStatic(responder, respStatic, bad, claimed) &&
                    noise::readInitiationPayload(responder, staticStatic, bad, opened);
    EXPECT_FALSE(ok) << "flipped byte " << at;
  }
  // The wrong prologue gives a different hash, so nothing decrypts.
  noise::SymmetricState other = noise::begin(wgtest::bytesOf("another"), respPublic);
  PublicKey claimed{};
  // The message is the unmodified one here, so the prologue alone causes the refusal.
  EXPECT_FALSE(noise::readInitiationStatic(other, respStatic, message, claimed));
}

}  // namespace
