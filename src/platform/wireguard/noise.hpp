// The Noise IKpsk2 handshake (Curve25519, ChaCha20-Poly1305, BLAKE2s) as pure functions over byte
// strings. The prologue and the payloads are parameters, so the same code serves WireGuard (prologue =
// its identifier, payloads = timestamp and nothing) and the published Noise test vectors.
#pragma once

#include <cstdint>
#include <span>

#include "platform/wireguard/crypto.hpp"
#include "platform/wireguard/secret.hpp"

namespace wireguard::noise {

using Bytes = std::span<const uint8_t>;

// Chaining key and handshake hash, carried through both messages.
struct SymmetricState {
  SecretKey chainingKey;
  Secret<crypto::HashSize> hash;
};

// Sizes of the message bodies for a given payload length.
constexpr size_t initiationSize(size_t payload) { return 32 + 32 + crypto::TagSize + payload + crypto::TagSize; }
constexpr size_t responseSize(size_t payload) { return 32 + payload + crypto::TagSize; }

// The state before the first message: Ci = HASH(construction), Hi = HASH(HASH(Ci || prologue) || Spub_r).
SymmetricState begin(Bytes prologue, const PublicKey& responderStatic);

// Initiator, message 1: e, es, s, ss, payload. `out` holds initiationSize(payload.size()) bytes:
// ephemeral public key, encrypted static key, encrypted payload. False when a DH result is zero.
bool writeInitiation(SymmetricState& state, const SecretKey& ephemeralPrivate, const PublicKey& localStatic,
                     const PublicKey& remoteStatic, const SecretKey& staticStatic, Bytes payload,
                     std::span<uint8_t> out);

// Responder, message 1 up to the static key, which tells it who the initiator claims to be.
bool readInitiationStatic(SymmetricState& state, const SecretKey& localPrivate, Bytes body,
                          PublicKey& remoteStatic);
// Responder, the rest of message 1 once the initiator is known: ss, payload. `body` is the whole message
// body; `payload` receives the decrypted payload (initiationSize(n) == body.size()).
bool readInitiationPayload(SymmetricState& state, const SecretKey& staticStatic, Bytes body,
                           std::span<uint8_t> payload);

// Responder, message 2: e, ee, se, psk, payload. `out` holds responseSize(payload.size()) bytes.
bool writeResponse(SymmetricState& state, const SecretKey& ephemeralPrivate, const PublicKey& initiatorEphemeral,
                   const PublicKey& initiatorStatic, const SecretKey& presharedKey, Bytes payload,
                   std::span<uint8_t> out);

// Initiator, message 2. `state` must be a copy the caller discards on failure.
bool readResponse(SymmetricState& state, const SecretKey& ephemeralPrivate, const SecretKey& localPrivate,
                  const SecretKey& presharedKey, Bytes body, std::span<uint8_t> payload);

// The transport keys: the first is the initiator's sending key, the second the responder's.
void split(const SymmetricState& state, SecretKey& initiatorToResponder, SecretKey& responderToInitiator);

}  // namespace wireguard::noise
