// Feeds the release check what a download server might publish. Each input is tried twice: as the
// envelope itself, which a random input can only fail, and as the manifest inside an envelope signed
// with a fixed test key, which reaches the manifest reader. Only domain::Error may escape, and an
// accepted manifest has a version and at least one digest.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/base64.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/update/release.hpp"

namespace {

struct TestKey {
  update::PublicKey pub{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  TestKey() {
    if (sodium_init() < 0) std::abort();
    const std::array<unsigned char, crypto_sign_SEEDBYTES> seed{7};
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  }
};

const TestKey& testKey() {
  static const TestKey key;
  return key;
}

std::string signedEnvelope(std::string_view manifest) {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size(), testKey().secret.data());
  return R"({"manifest":")" + base::base64Encode(manifest) + R"(","signature":")" +
         base::base64Encode(std::span<const unsigned char>(signature)) + R"("})";
}

void check(std::string_view envelope) {
  try {
    const update::ReleaseManifest manifest = update::VerifyRelease(testKey().pub, envelope);
    if (manifest.Version.empty() || manifest.SHA256.empty()) std::abort();
  } catch (const domain::Error&) {
    // refused with the documented error
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  check(signedEnvelope(text));
  return 0;
}
