// Release verification on libsodium: plain Ed25519 over the manifest's bytes as they come out of the
// base64 text (never a re-serialisation), and SHA-256 of the artefacts.
#include "tarnwick/update/release.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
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
constexpr const char* OsName = "linux";
#else
#error "no artefact name for this operating system"
#endif

#if defined(__x86_64__)
constexpr const char* ArchName = "amd64";
#elif defined(__aarch64__)
constexpr const char* ArchName = "arm64";
#else
#error "no artefact name for this architecture"
#endif

const char* const CompromisedHint = "the download server may be compromised; do not retry, report it";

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
  if (auto sizes = doc.find("size"); sizes != doc.end() && !sizes->is_null()) {
    if (!sizes->is_object()) throw base::Error(std::string("\"size\" must be an object, found ") + sizes->type_name());
    for (const auto& [name, size] : sizes->items()) {
      if (!size.is_number_unsigned()) {
        throw base::Error("\"size\" entries must be byte counts, found " + std::string(size.type_name()));
      }
      manifest.Size[name] = size.get<std::uint64_t>();
    }
  }
  return manifest;
}

// The manifest's digest for `name`; CodeIncompatible when it lists none.
const std::string& listedDigest(const ReleaseManifest& manifest, const std::string& name) {
  const auto listed = manifest.SHA256.find(name);
  if (listed == manifest.SHA256.end()) {
    throw domain::New(domain::CodeIncompatible, "release " + manifest.Version + " publishes no build for " + name);
  }
  return listed->second;
}

}  // namespace

std::string artefactName() { return std::string("tarnwick-") + OsName + "-" + ArchName; }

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
    throw domain::New(domain::CodePlatform, "release manifest signature does not verify").WithHint(CompromisedHint);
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

struct Sha256::State {
  crypto_hash_sha256_state sodium;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  initSodium();
  ::crypto_hash_sha256_init(&state_->sodium);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  ::crypto_hash_sha256_update(&state_->sodium, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Sha256::hex() const {
  crypto_hash_sha256_state finished = state_->sodium;
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256_final(&finished, digest);
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char byte : digest) {
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0x0f];
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

std::uint64_t artefactLimit(const ReleaseManifest& manifest, const std::string& name, std::uint64_t cap) {
  listedDigest(manifest, name);
  const auto size = manifest.Size.find(name);
  return size == manifest.Size.end() ? cap : std::min(size->second, cap);
}

domain::Error artefactTooLarge(const std::string& name, std::uint64_t limit) {
  return domain::Error(domain::CodePlatform,
                       "the download server sent more of " + name + " than the signed manifest allows (" +
                           std::to_string(limit) + " bytes)",
                       CompromisedHint);
}

void VerifyArtefact(const ReleaseManifest& manifest, const std::string& name, const Sha256& hashed) {
  if (hashed.hex() != listedDigest(manifest, name)) {
    throw domain::New(domain::CodePlatform, "downloaded " + name + " does not match the signed manifest")
        .WithHint(CompromisedHint);
  }
}

}  // namespace update
