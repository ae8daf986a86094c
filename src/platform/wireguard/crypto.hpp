// The primitives of the WireGuard protocol: BLAKE2s hashing, keyed MAC, HMAC, the HKDF chain and the
// ChaCha20-Poly1305 AEAD (OpenSSL), X25519 and the cookie's XChaCha20-Poly1305 (libsodium), and the
// random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "platform/wireguard/secret.hpp"

namespace wireguard::crypto {

inline constexpr size_t HashSize = 32;
inline constexpr size_t MacSize = 16;
inline constexpr size_t TagSize = 16;
inline constexpr size_t XNonceSize = 24;

using Bytes = std::span<const uint8_t>;

// Loads the libraries' state once; every other function calls it, so explicit calls are optional.
void initialize();

// HASH: unkeyed BLAKE2s-256 over the concatenation of `parts`.
void hash(std::span<uint8_t, HashSize> out, std::initializer_list<Bytes> parts);

// MAC: keyed BLAKE2s with a 16-byte digest (the digest length is part of the parameter block, so this
// is not a shortened 32-byte digest). The key is 1 to 32 bytes.
void mac(std::span<uint8_t, MacSize> out, Bytes key, Bytes data);

// HMAC (RFC 2104) over BLAKE2s-256.
void hmac(std::span<uint8_t, HashSize> out, Bytes key, Bytes data);

// HKDF with `key` as salt and empty info, returning the first 1, 2 or 3 output blocks. Outputs may be
// null to skip them; `key` may alias the first output.
void kdf(Bytes key, Bytes input, uint8_t* out1, uint8_t* out2 = nullptr, uint8_t* out3 = nullptr);

// X25519. False when the result is all zeros (a low-order point), which the protocol rejects.
bool dh(std::span<uint8_t, 32> out, const SecretKey& privateKey, const PublicKey& publicKey);
PublicKey publicKeyOf(const SecretKey& privateKey);
void clamp(SecretKey& privateKey);
SecretKey generatePrivateKey();

// ChaCha20-Poly1305 with the protocol's nonce: four zero bytes and the little-endian counter.
// `out` holds plain.size() + TagSize bytes and may be the same memory as `plain`.
void seal(const SecretKey& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out);
// `sealed` is ciphertext plus tag; `out` receives sealed.size() - TagSize bytes and may equal `sealed`.
bool open(const SecretKey& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out);

// The raw RFC 8439 construction with a caller-chosen 12-byte nonce.
void sealRaw(const uint8_t* key, const uint8_t* nonce12, Bytes plain, Bytes aad, uint8_t* out);

// XChaCha20-Poly1305 (used for cookie replies).
void xseal(Bytes key, const uint8_t* nonce24, Bytes plain, Bytes aad, uint8_t* out);
bool xopen(Bytes key, const uint8_t* nonce24, Bytes sealed, Bytes aad, uint8_t* out);

void randomBytes(void* out, size_t size);
uint32_t randomU32();
uint32_t randomBelow(uint32_t bound);

}  // namespace wireguard::crypto
