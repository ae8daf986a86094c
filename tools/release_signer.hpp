// Signing releases: the publisher's Ed25519 key in a file of its own, the manifest that lists the
// artefacts' digests, and the signed envelope the download server publishes as "/manifest.json". Used
// by the release-sign tool and by the lab's download server, so both publish the same format.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace releasesign {

// Creates a signing key at `path`: the 32-byte Ed25519 seed in standard base64 and a newline, in a file
// created exclusively with mode 0600 (an existing file is never replaced). Returns the public key in
// standard base64. Throws std::system_error or base::Error.
std::string generateKey(const std::string& path);

// The public key, in standard base64, of the signing key at `path`. Refuses a key file that others
// may read.
std::string publicKey(const std::string& path);

// The manifest's JSON bytes: {"version", "sha256": {artefact name: lower-case hex digest}, "size":
// {artefact name: bytes} when `sizes` has any, "notes" when non-empty}.
std::string manifestJson(const std::string& version, const std::map<std::string, std::string>& digests,
                         const std::map<std::string, std::uint64_t>& sizes, const std::string& notes);

// The envelope {"manifest", "signature"} for `manifest`, signed with the key at `keyPath`.
std::string signEnvelope(const std::string& keyPath, std::string_view manifest);

// The version a built program reports: the last word of the first line of `<program> --version`.
// Throws base::Error when it cannot be run or says nothing.
std::string programVersion(const std::string& program);

}  // namespace releasesign
