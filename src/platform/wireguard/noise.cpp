// Each step follows the Noise pattern IKpsk2; "psk" modes also mix every ephemeral key into the
// chaining key, which is why the "e" tokens below call kdf as well as hash.
#include "platform/wireguard/noise.hpp"

#include <cstring>
#include <string_view>

namespace wireguard::noise {

namespace {

constexpr std::string_view Construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";

Bytes bytesOf(std::string_view text) { return Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()); }

// H = HASH(H || data). The output is also the first input, so crypto::hash has to consume its
// input before it writes the result.
void mixHash(SymmetricState& state, Bytes data) { crypto::hash(state.hash.span(), {state.hash.span(), data}); }

// (C, k) = KDF2(C, input)
void mixKey(SymmetricState& state, Bytes input, SecretKey& key) {
  crypto::kdf(state.chainingKey.span(), input, state.chainingKey.data(), key.data());
}

void mixChain(SymmetricState& state, Bytes input) { crypto::kdf(state.chainingKey.span(), input, state.chainingKey.data()); }

void encryptAndHash(SymmetricState& state, const SecretKey& key, Bytes plain, uint8_t* out) {
  // The hash so far is the associated data, which ties each ciphertext to everything before it.
  // The fixed nonce 0 is allowed only because a key seals a single message here; derive a new key
  // before every call.
  crypto::seal(key, 0, plain, state.hash.span(), out);
  // The ciphertext with its tag is hashed, not the plaintext, so the reader can mix the same
  // bytes.
  mixHash(state, Bytes(out, plain.size() + crypto::TagSize));
}

// The hash advances only after the tag verifies. The chaining key has already moved on by then, so
// a state that failed here cannot be used for another attempt.
bool decryptAndHash(SymmetricState& state, const SecretKey& key, Bytes sealed, uint8_t* out) {
  if (!crypto::open(key, 0, sealed, state.hash.span(), out)) return false;
  mixHash(state, sealed);
  return true;
}

// Pass a null key for the DH results of message 2, which only feed the chaining key; its
// encryption key comes later, from the preshared key step.
bool mixDh(SymmetricState& state, const SecretKey& priv, const PublicKey& pub, SecretKey* key) {
  Secret<32> shared;
  if (!crypto::dh(shared.span(), priv, pub)) return false;
  if (key) {
    mixKey(state, shared.span(), *key);
  } else {
    mixChain(state, shared.span());
  }
  return true;
}

void mixEphemeral(SymmetricState& state, const PublicKey& ephemeral) {
  mixChain(state, ephemeral);
  mixHash(state, ephemeral);
}

// Callers check the body size first, as nothing here bounds the copy.
PublicKey keyAt(Bytes body, size_t offset) {
  PublicKey key;
  std::memcpy(key.data(), body.data() + offset, key.size());
  return key;
}

}  // namespace

SymmetricState begin(Bytes prologue, const PublicKey& responderStatic) {
  SymmetricState state;
  // The name is 37 bytes, longer than the 32-byte hash, and Noise then uses its hash as the
  // starting value.
  crypto::hash(state.chainingKey.span(), {bytesOf(Construction)});
  crypto::hash(state.hash.span(), {state.chainingKey.span(), prologue});
  // Both sides must pass the responder's key: the initiator its peer's, the responder its own.
  // Otherwise the hashes differ and the first decryption fails.
  mixHash(state, responderStatic);
  return state;
}

bool writeInitiation(SymmetricState& state, const SecretKey& ephemeralPrivate, const PublicKey& localStatic,
                     const PublicKey& remoteStatic, const SecretKey& staticStatic, Bytes payload,
                     std::span<uint8_t> out) {
  // The exact size keeps the writes below in bounds. A 12-byte payload needs 108 bytes: ephemeral
  // at 0, sealed static key at 32, sealed payload at 80.
  if (out.size() != initiationSize(payload.size())) return false;
  const PublicKey ephemeral = crypto::publicKeyOf(ephemeralPrivate);
  std::memcpy(out.data(), ephemeral.data(), 32);
  mixEphemeral(state, ephemeral);
  SecretKey key;
  if (!mixDh(state, ephemeralPrivate, remoteStatic, &key)) return false;
  encryptAndHash(state, key, localStatic, out.data() + 32);
  // The static-static secret comes from the caller, so no DH runs here. This step also replaces
  // the key, which the second seal with nonce 0 depends on.
  mixKey(state, staticStatic.span(), key);
  encryptAndHash(state, key, payload, out.data() + 32 + 32 + crypto::TagSize);
  return true;
}

bool readInitiationStatic(SymmetricState& state, const SecretKey& localPrivate, Bytes body, PublicKey& remoteStatic) {
  if (body.size() < initiationSize(0)) return false;
  const PublicKey ephemeral = keyAt(body, 0);
  mixEphemeral(state, ephemeral);
  SecretKey key;
  // Our private key with the sender's ephemeral gives the same secret as the writer's ephemeral
  // private key with our public key. On success the state stands between the two ciphertexts, and
  // readInitiationPayload must continue from that same state.
  if (!mixDh(state, localPrivate, ephemeral, &key)) return false;
  return decryptAndHash(state, key, body.subspan(32, 32 + crypto::TagSize), remoteStatic.data());
}

bool readInitiationPayload(SymmetricState& state, const SecretKey& staticStatic, Bytes body,
                           std::span<uint8_t> payload) {
  constexpr size_t start = 32 + 32 + crypto::TagSize;
  // The first test must come first, since it keeps the subtraction from wrapping. A 108-byte body
  // gives 108 - 80 - 16 = 12 payload bytes.
  if (body.size() < initiationSize(0) || payload.size() != body.size() - start - crypto::TagSize) return false;
  SecretKey key;
  mixKey(state, staticStatic.span(), key);
  return decryptAndHash(state, key, body.subspan(start), payload.data());
}

bool writeResponse(SymmetricState& state, const SecretKey& ephemeralPrivate, const PublicKey& initiatorEphemeral,
                   const PublicKey& initiatorStatic, const SecretKey& presharedKey, Bytes payload,
                   std::span<uint8_t> out) {
  if (out.size() != responseSize(payload.size())) return false;
  const PublicKey ephemeral = crypto::publicKeyOf(ephemeralPrivate);
  std::memcpy(out.data(), ephemeral.data(), 32);
  mixEphemeral(state, ephemeral);
  // The order of these two DH steps is part of the protocol. readResponse reaches the same secrets
  // in the same order with its ephemeral key, then its static key.
  if (!mixDh(state, ephemeralPrivate, initiatorEphemeral, nullptr)) return false;
  if (!mixDh(state, ephemeralPrivate, initiatorStatic, nullptr)) return false;
  Secret<32> tau;
  SecretKey key;
  // One derivation yields the next chaining key, tau for the hash and the payload key. Tau must be
  // hashed before sealing, because the hash is the associated data.
  crypto::kdf(state.chainingKey.span(), presharedKey.span(), state.chainingKey.data(), tau.data(), key.data());
  mixHash(state, tau.span());
  encryptAndHash(state, key, payload, out.data() + 32);
  return true;
}

bool readResponse(SymmetricState& state, const SecretKey& ephemeralPrivate, const SecretKey& localPrivate,
                  const SecretKey& presharedKey, Bytes body, std::span<uint8_t> payload) {
  if (body.size() < responseSize(0) || payload.size() != body.size() - responseSize(0)) return false;
  const PublicKey ephemeral = keyAt(body, 0);
  mixEphemeral(state, ephemeral);
  if (!mixDh(state, ephemeralPrivate, ephemeral, nullptr)) return false;
  if (!mixDh(state, localPrivate, ephemeral, nullptr)) return false;
  Secret<32> tau;
  SecretKey key;
  crypto::kdf(state.chainingKey.span(), presharedKey.span(), state.chainingKey.data(), tau.data(), key.data());
  mixHash(state, tau.span());
  // Even an empty payload carries a tag, so a different preshared key or DH secret on either side
  // makes this return false.
  return decryptAndHash(state, key, body.subspan(32), payload.data());
}

void split(const SymmetricState& state, SecretKey& initiatorToResponder, SecretKey& responderToInitiator) {
  // The state is only read, so both sides derive the same two keys in the same order, and the
  // responder has to send with the second one.
  crypto::kdf(state.chainingKey.span(), Bytes(), initiatorToResponder.data(), responderToInitiator.data());
}

}  // namespace wireguard::noise
