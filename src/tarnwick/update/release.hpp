// Checking what a download server publishes: the signed release envelope, the manifest inside it, and
// each downloaded artefact against the digest the manifest lists. Nothing here touches the network or
// a file; every failure is a domain::Error.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace update {

// The envelope served as "/manifest.json": the manifest's JSON bytes and their Ed25519 signature, both
// in standard base64.
struct SignedRelease {
  std::string Manifest;
  std::string Signature;
};

// What a signed manifest says: the published version, the SHA-256 of every artefact (64 lower-case hex
// digits, keyed by artefact name), and optional release notes.
struct ReleaseManifest {
  std::string Version;
  std::map<std::string, std::string> SHA256;
  std::string Notes;
};

using PublicKey = std::array<unsigned char, 32>;

// The key to verify with: `override` when non-empty, else the built-in ReleaseKey. Either must be 32
// bytes in standard base64; otherwise CodePlatform "this build has no usable release signing key ...".
PublicKey releasePublicKey(std::string_view override);

// Checks the envelope's signature with `pub` and returns the manifest it vouches for. Nothing in the
// manifest is read before the signature has verified.
ReleaseManifest VerifyRelease(const PublicKey& pub, std::string_view signedJSON);

// Checks one downloaded artefact against the manifest's digest for `name`.
void VerifyArtifact(const ReleaseManifest& manifest, const std::string& name, std::string_view bytes);

// The name of this build's artefact on the download server and in the manifest:
// "tarnwick-<os>-<arch>", tarnwick-linux-amd64 for x86-64 Linux.
std::string artifactName();

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace update
