// BLAKE2s and ChaCha20-Poly1305 through OpenSSL's EVP interface; X25519, XChaCha20-Poly1305 and
// randomness through libsodium. OpenSSL's ChaCha20-Poly1305 uses the widest vector unit the processor
// has and seals 1424-byte packets several times faster than libsodium on this project's machines
// (2.2 GB/s against 0.35 GB/s in one run on an AVX-512 core), and it carries every data packet.
#include "platform/wireguard/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace wireguard {

bool equalConstantTime(const void* a, const void* b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

bool isZeroConstantTime(const void* data, size_t size) {
  return sodium_is_zero(static_cast<const unsigned char*>(data), size) == 1;
}

}  // namespace wireguard

namespace wireguard::crypto {

namespace {

// The algorithm objects are fetched once and shared by all threads (OpenSSL allows that).
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_MAC* hmac = nullptr;

  Algorithms() {
    if (sodium_init() < 0) throw std::runtime_error("wireguard: libsodium failed to initialise");
    // The system's OpenSSL configuration has no say over the protocol's fixed algorithms (and
    // skipping it keeps some 600 KiB of OpenSSL out of memory).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!blake2s || !blake2sMac || !hmac) throw std::runtime_error("wireguard: OpenSSL lacks BLAKE2s");
  }
};

const Algorithms& algorithms() {
  static const Algorithms instance;
  return instance;
}

// Fetched at the first sealing or opening rather than with the others: an idle device never loads it.
const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* const cipher = [] {
    algorithms();
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!fetched) throw std::runtime_error("wireguard: OpenSSL lacks ChaCha20-Poly1305");
    return fetched;
  }();
  return cipher;
}

// One sealing and one opening context per thread, set up for the cipher once: later calls only change
// key and nonce, which costs no allocation.
struct AeadContexts {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();

  AeadContexts() {
    const EVP_CIPHER* cipher = chachaPoly();
    if (!seal || !open || EVP_EncryptInit_ex2(seal, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open, cipher, nullptr, nullptr, nullptr) != 1) {
      EVP_CIPHER_CTX_free(seal);
      EVP_CIPHER_CTX_free(open);
      throw std::runtime_error("wireguard: ChaCha20-Poly1305 context setup failed");
    }
  }
  ~AeadContexts() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  AeadContexts(const AeadContexts&) = delete;
  AeadContexts& operator=(const AeadContexts&) = delete;
};

AeadContexts& aeadContexts() {
  thread_local AeadContexts contexts;
  return contexts;
}


[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("wireguard: ") + what + " failed"); }

void runMac(EVP_MAC* algorithm, const OSSL_PARAM* params, Bytes key, Bytes data, uint8_t* out, size_t outSize) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  if (!ctx) fail("EVP_MAC_CTX_new");
  size_t written = 0;
  // A null key means "keep the previous key" to OpenSSL; an empty key must still be a real pointer.
  static const uint8_t emptyKey = 0;
  const bool ok = EVP_MAC_init(ctx, key.empty() ? &emptyKey : key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &written, outSize) == 1 && written == outSize;
  EVP_MAC_CTX_free(ctx);
  if (!ok) fail("MAC computation");
}

void nonceFor(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void initialize() { algorithms(); }

void hash(std::span<uint8_t, HashSize> out, std::initializer_list<Bytes> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) fail("EVP_MD_CTX_new");
  bool ok = EVP_DigestInit_ex2(ctx, algorithms().blake2s, nullptr) == 1;
  for (const Bytes& part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &written) == 1 && written == HashSize;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail("BLAKE2s");
}

void mac(std::span<uint8_t, MacSize> out, Bytes key, Bytes data) {
  size_t size = MacSize;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  runMac(algorithms().blake2sMac, params, key, data, out.data(), MacSize);
}

void hmac(std::span<uint8_t, HashSize> out, Bytes key, Bytes data) {
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  runMac(algorithms().hmac, params, key, data, out.data(), HashSize);
}

void kdf(Bytes key, Bytes input, uint8_t* out1, uint8_t* out2, uint8_t* out3) {
  Secret<HashSize> prk;
  Secret<HashSize + 1> block;
  hmac(prk.span(), key, input);
  // t1 = HMAC(prk, 0x01); t(n) = HMAC(prk, t(n-1) || n).
  block.data()[0] = 1;
  Secret<HashSize> t;
  hmac(t.span(), prk.span(), Bytes(block.data(), 1));
  if (out1) std::memcpy(out1, t.data(), HashSize);
  if (!out2 && !out3) return;
  std::memcpy(block.data(), t.data(), HashSize);
  block.data()[HashSize] = 2;
  hmac(t.span(), prk.span(), block.span());
  if (out2) std::memcpy(out2, t.data(), HashSize);
  if (!out3) return;
  std::memcpy(block.data(), t.data(), HashSize);
  block.data()[HashSize] = 3;
  hmac(t.span(), prk.span(), block.span());
  std::memcpy(out3, t.data(), HashSize);
}

bool dh(std::span<uint8_t, 32> out, const SecretKey& privateKey, const PublicKey& publicKey) {
  initialize();
  // libsodium refuses (and reports) an all-zero result.
  return crypto_scalarmult(out.data(), privateKey.data(), publicKey.data()) == 0;
}

PublicKey publicKeyOf(const SecretKey& privateKey) {
  initialize();
  PublicKey out{};
  crypto_scalarmult_base(out.data(), privateKey.data());
  return out;
}

void clamp(SecretKey& privateKey) {
  privateKey.data()[0] &= 248;
  privateKey.data()[31] &= 127;
  privateKey.data()[31] |= 64;
}

SecretKey generatePrivateKey() {
  SecretKey key;
  randomBytes(key.data(), key.size());
  clamp(key);
  return key;
}

void seal(const SecretKey& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out) {
  uint8_t nonce[12];
  nonceFor(counter, nonce);
  sealRaw(key.data(), nonce, plain, aad, out);
}

bool open(const SecretKey& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out) {
  if (sealed.size() < TagSize) return false;
  uint8_t nonce[12];
  nonceFor(counter, nonce);
  const size_t length = sealed.size() - TagSize;
  // The plaintext is written before the tag is checked; callers use `out` only when this returns true.
  EVP_CIPHER_CTX* ctx = aeadContexts().open;
  int written = 0;
  return EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TagSize),
                             const_cast<uint8_t*>(sealed.data() + length)) == 1 &&
         (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1) &&
         EVP_DecryptUpdate(ctx, out, &written, sealed.data(), static_cast<int>(length)) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + written, &written) == 1;
}

void sealRaw(const uint8_t* key, const uint8_t* nonce12, Bytes plain, Bytes aad, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = aeadContexts().seal;
  int written = 0;
  const bool ok =
      EVP_EncryptInit_ex2(ctx, nullptr, key, nonce12, nullptr) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx, out, &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, out + written, &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TagSize), out + plain.size()) == 1;
  if (!ok) fail("ChaCha20-Poly1305 sealing");
}

void xseal(Bytes key, const uint8_t* nonce24, Bytes plain, Bytes aad, uint8_t* out) {
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(), plain.size(),
                                                      aad.data(), aad.size(), nullptr, nonce24, key.data());
}

bool xopen(Bytes key, const uint8_t* nonce24, Bytes sealed, Bytes aad, uint8_t* out) {
  if (sealed.size() < TagSize) return false;
  const size_t length = sealed.size() - TagSize;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), length,
                                                             sealed.data() + length, aad.data(), aad.size(),
                                                             nonce24, key.data()) == 0;
}

void randomBytes(void* out, size_t size) {
  initialize();
  randombytes_buf(out, size);
}

uint32_t randomU32() {
  initialize();
  return randombytes_random();
}

uint32_t randomBelow(uint32_t bound) {
  initialize();
  return randombytes_uniform(bound);
}

}  // namespace wireguard::crypto
