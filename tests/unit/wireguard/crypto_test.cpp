// Known-answer tests for every primitive the protocol uses, from the RFCs and the reference
// implementations' own vectors.
#include <gtest/gtest.h>

#include "hex.hpp"
#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/messages.hpp"

namespace {

using namespace wireguard;
using wgtest::bytesOf;
using wgtest::hex;
using wgtest::unhex;

TEST(Crypto, Blake2sHashAndMac) {
  std::array<uint8_t, 32> digest;
  crypto::hash(digest, {bytesOf("abc")});
  EXPECT_EQ(hex(digest), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  crypto::hash(digest, {});
  EXPECT_EQ(hex(digest), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Split input hashes like the concatenation.
  crypto::hash(digest, {bytesOf("a"), bytesOf(""), bytesOf("bc")});
  EXPECT_EQ(hex(digest), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  // A 16-byte digest length in the parameter block, not a shortened 32-byte digest.
  std::array<uint8_t, 16> mac;
  const std::array<uint8_t, 32> zeroKey{};
  crypto::mac(mac, zeroKey, bytesOf("abc"));
  EXPECT_EQ(hex(mac), "25cbc82fd5b1e27b931777d77965336b");
}

TEST(Crypto, ChainingConstants) {
  std::array<uint8_t, 32> ck0;
  crypto::hash(ck0, {bytesOf("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")});
  EXPECT_EQ(hex(ck0), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  std::array<uint8_t, 32> h0;
  crypto::hash(h0, {ck0, bytesOf(Identifier)});
  EXPECT_EQ(hex(h0), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Crypto, KdfMatchesReferenceVectors) {
  std::array<uint8_t, 32> t1, t2, t3;
  crypto::kdf(bytesOf("test-key"), bytesOf("test-input"), t1.data(), t2.data(), t3.data());
  EXPECT_EQ(hex(t1), "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633");
  EXPECT_EQ(hex(t2), "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a");
  EXPECT_EQ(hex(t3), "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24");
  crypto::kdf({}, {}, t1.data());
  EXPECT_EQ(hex(t1).substr(0, 16), "8387b46bf43eccfc");
  // The key may be the first output (the chaining key is updated in place).
  std::array<uint8_t, 32> chain{};
  std::copy_n(bytesOf("test-key").begin(), 8, chain.begin());
  crypto::kdf({chain.data(), 8}, bytesOf("test-input"), chain.data(), t2.data());
  EXPECT_EQ(hex(chain), "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633");
}

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytesOf(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  std::vector<uint8_t> sealed(plain.size() + crypto::TagSize);
  crypto::sealRaw(key.data(), nonce.data(), plain, aad, sealed.data());
  EXPECT_EQ(hex(sealed).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(std::span(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Crypto, CounterNonceSealsAndOpensInPlace) {
  SecretKey key;
  crypto::randomBytes(key.data(), key.size());
  std::vector<uint8_t> buffer(64 + crypto::TagSize, 0x5a);
  const std::vector<uint8_t> original(buffer.begin(), buffer.begin() + 64);
  crypto::seal(key, 1, {buffer.data(), 64}, {}, buffer.data());
  EXPECT_NE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64), original);
  // The counter is the nonce: another counter must not open it.
  std::vector<uint8_t> copy = buffer;
  EXPECT_FALSE(crypto::open(key, 2, copy, {}, copy.data()));
  ASSERT_TRUE(crypto::open(key, 1, buffer, {}, buffer.data()));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64), original);
  // The wrapper's nonce is 4 zero bytes then the little-endian counter.
  const uint8_t nonce[12] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> viaRaw(16), viaCounter(16);
  crypto::sealRaw(key.data(), nonce, {}, {}, viaRaw.data());
  crypto::seal(key, 1, {}, {}, viaCounter.data());
  EXPECT_EQ(viaRaw, viaCounter);
}

TEST(Crypto, XChaCha20Poly1305Draft) {
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = bytesOf(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  std::vector<uint8_t> sealed(plain.size() + crypto::TagSize);
  crypto::xseal(key, nonce.data(), plain, aad, sealed.data());
  EXPECT_EQ(hex(sealed).substr(0, 32), "bd6d179d3e83d43b9576579493c0e939");
  EXPECT_EQ(hex(std::span(sealed).last(16)), "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> opened(plain.size());
  ASSERT_TRUE(crypto::xopen(key, nonce.data(), sealed, aad, opened.data()));
  sealed[3] ^= 1;
  EXPECT_FALSE(crypto::xopen(key, nonce.data(), sealed, aad, opened.data()));
}

TEST(Crypto, X25519Rfc7748) {
  const auto alice = wgtest::fromHex<32, SecretKey>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = wgtest::fromHex<32, SecretKey>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(crypto::publicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(crypto::publicKeyOf(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::array<uint8_t, 32> shared;
  ASSERT_TRUE(crypto::dh(shared, alice, crypto::publicKeyOf(bob)));
  EXPECT_EQ(hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero result, which is refused.
  EXPECT_FALSE(crypto::dh(shared, alice, PublicKey{}));
}

TEST(Crypto, GeneratedKeysAreClamped) {
  const SecretKey key = crypto::generatePrivateKey();
  EXPECT_EQ(key.data()[0] & 7, 0);
  EXPECT_EQ(key.data()[31] & 0xc0, 0x40);
}

}  // namespace
