// Release verification on libsodium: plain Ed25519 over the manifest's bytes as they come out of the
// base64 text (never a re-serialisation), and SHA-256 of the artefacts.
#include "tarnwick/update/release.hpp"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "tarnwick/account/json_fields.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/domain/errors.hpp"

namespace update {
namespace {

#if defined(__linux__)
constexpr const char* osName = "linux";
#else
#error "no artefact name for this operating system"
#endif

#if defined(__x86_64__)
constexpr const char* archName = "amd64";
#elif defined(__aarch64__)
constexpr const char* archName = "arm64";
#else
#error "no artefact name for this architecture"
#endif

const char* const compromisedHint = "the download server may be compromised; do not retry, report it";

void initSodium() {
  if (::sodium_init() < 0) throw base::Error("libsodium cannot be initialised");
}

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  try {
    return base::base64Decode(text);
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

SignedRelease parseEnvelope(std::string_view text) {
  const nlohmann::json doc = account::jsonfile::parseObject(text);
  return {account::jsonfile::stringField(doc, "manifest"), account::jsonfile::stringField(doc, "signature")};
}

ReleaseManifest parseManifest(std::string_view text) {
  const nlohmann::json doc = account::jsonfile::parseObject(text);
  ReleaseManifest manifest;
  manifest.Version = account::jsonfile::stringField(doc, "version");
  manifest.Notes = account::jsonfile::stringField(doc, "notes");
  if (auto digests = doc.find("sha256"); digests != doc.end() && !digests->is_null()) {
    if (!digests->is_object()) throw base::Error(std::string("\"sha256\" must be an object, found ") + digests->type_name());
    for (const auto& [name, digest] : digests->items()) {
      if (!digest.is_string()) {
        throw base::Error("\"sha256\" entries must be strings, found " + std::string(digest.type_name()));
      }
      manifest.SHA256[name] = digest.get<std::string>();
    }
  }
  return manifest;
}

}  // namespace

std::string artifactName() { return std::string("tarnwick-") + osName + "-" + archName; }

PublicKey releasePublicKey(std::string_view override) {
  const std::string_view text = override.empty() ? std::string_view(cmd::ReleaseKey) : override;
  const auto bytes = decodeBase64(text);
  PublicKey key{};
  if (!bytes || bytes->size() != key.size()) {
    throw domain::New(domain::CodePlatform, "this build has no usable release signing key, so it cannot verify an update")
        .WithHint("released builds carry one; for a local build pass --pubkey, or set TARNWICK_RELEASE_PUBKEY");
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

ReleaseManifest VerifyRelease(const PublicKey& pub, std::string_view signedJSON) {
  SignedRelease envelope;
  try {
    envelope = parseEnvelope(signedJSON);
  } catch (const base::Error& e) {
    throw domain::New(domain::CodePlatform, std::string("release manifest is malformed: ") + e.what());
  }
  const auto manifestBytes = decodeBase64(envelope.Manifest);
  if (!manifestBytes) throw domain::New(domain::CodePlatform, "release manifest is not valid base64");
  const auto signature = decodeBase64(envelope.Signature);
  if (!signature) throw domain::New(domain::CodePlatform, "release signature is not valid base64");

  initSodium();
  const bool verified = signature->size() == crypto_sign_BYTES &&
                        ::crypto_sign_verify_detached(signature->data(), manifestBytes->data(), manifestBytes->size(),
                                                      pub.data()) == 0;
  if (!verified) {
    throw domain::New(domain::CodePlatform, "release manifest signature does not verify").WithHint(compromisedHint);
  }

  ReleaseManifest manifest;
  try {
    manifest = parseManifest(std::string_view(reinterpret_cast<const char*>(manifestBytes->data()), manifestBytes->size()));
  } catch (const base::Error& e) {
    throw domain::New(domain::CodePlatform, std::string("signed release manifest is malformed: ") + e.what());
  }
  if (manifest.Version.empty() || manifest.SHA256.empty()) {
    throw domain::New(domain::CodePlatform, "signed release manifest is incomplete");
  }
  return manifest;
}

std::string sha256Hex(std::string_view bytes) {
  initSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  return out;
}

void VerifyArtifact(const ReleaseManifest& manifest, const std::string& name, std::string_view bytes) {
  const auto listed = manifest.SHA256.find(name);
  if (listed == manifest.SHA256.end()) {
    throw domain::New(domain::CodeIncompatible, "release " + manifest.Version + " publishes no build for " + name);
  }
  if (sha256Hex(bytes) != listed->second) {
    throw domain::New(domain::CodePlatform, "downloaded " + name + " does not match the signed manifest")
        .WithHint(compromisedHint);
  }
}

}  // namespace update
