// Checking what a download server publishes: the signed release envelope, the manifest inside it, and
// each downloaded artefact against the digest the manifest lists. Nothing here touches the network or
// a file; every failure is a domain::Error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tarnwick/domain/errors.hpp"

namespace update {

// The envelope served as "/manifest.json": the manifest's JSON bytes and their Ed25519 signature, both
// in standard base64.
struct SignedRelease {
  std::string Manifest;
  std::string Signature;
};

// What a signed manifest says: the published version, the SHA-256 of every artefact (64 lower-case hex
// digits, keyed by artefact name), optional release notes, and optionally the size of each artefact in
// bytes ("size", keyed the same way; manifests from older publishers have none).
struct ReleaseManifest {
  std::string Version;
  std::map<std::string, std::string> SHA256;
  std::string Notes;
  std::map<std::string, std::uint64_t> Size;
};

using PublicKey = std::array<unsigned char, 32>;

// The key to verify with: `override` when non-empty, else the built-in ReleaseKey. Either must be 32
// bytes in standard base64; otherwise CodePlatform "this build has no usable release signing key ...".
PublicKey releasePublicKey(std::string_view override);

// Checks the envelope's signature with `pub` and returns the manifest it vouches for. Nothing in the
// manifest is read before the signature has verified.
ReleaseManifest VerifyRelease(const PublicKey& pub, std::string_view signedJSON);

// SHA-256 taken piece by piece, for an artefact hashed as it arrives.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // The digest of everything so far as 64 lower-case hexadecimal digits.
  std::string hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How many bytes of `name` a download may take: the manifest's size for it when it lists one, at
// most `cap`. An artefact the manifest has no digest for fails as VerifyArtefact does, before any
// download.
std::uint64_t artefactLimit(const ReleaseManifest& manifest, const std::string& name, std::uint64_t cap);

// The download of `name` went past `limit`, what the manifest allows: CodePlatform, with the advice of
// a digest mismatch (the server may be compromised).
domain::Error artefactTooLarge(const std::string& name, std::uint64_t limit);

// Checks one downloaded artefact, hashed into `hashed`, against the manifest's digest for `name`.
void VerifyArtefact(const ReleaseManifest& manifest, const std::string& name, const Sha256& hashed);

// The name of this build's artefact on the download server and in the manifest:
// "tarnwick-<os>-<arch>", tarnwick-linux-amd64 for x86-64 Linux.
std::string artefactName();

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace update
