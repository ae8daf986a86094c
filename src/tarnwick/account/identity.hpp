// The device's own identity: an Ed25519 key pair for node authentication (also the user's SSH key),
// a WireGuard key, and the ID and overlay address the control plane assigned at registration. Kept in
// "identity.json", replaced atomically.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace account {

inline constexpr std::string_view IdentityFileName = "identity.json";

struct Identity {
  std::string WorkerID;
  std::string OverlayIP;
  std::array<unsigned char, 64> APIPrivate{};  // Ed25519 seed followed by the public key
  std::array<unsigned char, 32> WGPrivate{};   // Curve25519 private key

  // The last 32 bytes of APIPrivate.
  std::array<unsigned char, 32> APIPublic() const;
  // The Curve25519 public key of WGPrivate.
  std::array<unsigned char, 32> WGPublic() const;
  bool Registered() const { return !WorkerID.empty(); }

  // Writes "identity.json" in `dir` (made ready by ensureStateDir) with base::writeFileAtomic, mode
  // 0600, handed to the sudo invoker. Throws base::Error ("nodeclient: ..." around the state
  // directory's domain::Error) or std::system_error.
  void Save(const std::string& dir) const;
};

// The identity stored in `dir`, or a fresh unregistered one (not written) when there is none.
// Throws base::Error "nodeclient: ..." for a file that cannot be read or decoded, or whose auth key's
// public half is not the one its seed gives (the file is then named and left as it is).
Identity LoadOrCreate(const std::string& dir);

// A fresh unregistered identity with new keys.
Identity newIdentity();

}  // namespace account
