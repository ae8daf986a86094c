// Identity creation, the file format and its checks, and the atomic save.
#include "tarnwick/account/identity.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/account/json_fields.hpp"
#include "tarnwick/account/state_dir.hpp"

namespace account {
namespace {

void initSodium() {
  if (::sodium_init() < 0) throw base::Error("libsodium cannot be initialised");
}

bool publicHalfMatchesSeed(const std::array<unsigned char, 64>& key) {
  initSodium();
  std::array<unsigned char, 32> derived{};
  std::array<unsigned char, 64> secret{};
  const bool made = ::crypto_sign_seed_keypair(derived.data(), secret.data(), key.data()) == 0;
  ::sodium_memzero(secret.data(), secret.size());
  return made && ::sodium_memcmp(derived.data(), key.data() + 32, derived.size()) == 0;
}

// The four keys as stored.
struct IdentityFile {
  std::string workerID, overlayIP, apiPrivateKey, wgPrivateKey;

  // The keys of the file at `path`, which is named (never quoted) when they do not fit together.
  Identity decode(const std::string& path) const {
    Identity id;
    id.WorkerID = workerID;
    id.OverlayIP = overlayIP;
    std::vector<unsigned char> api;
    try {
      api = base::base64Decode(apiPrivateKey);
    } catch (const base::Error&) {
      // Undecodable reads as the wrong length, which the next line reports.
    }
    if (api.size() != id.APIPrivate.size()) throw base::Error("nodeclient: identity file has a malformed auth key");
    std::memcpy(id.APIPrivate.data(), api.data(), api.size());
    // Registration announces the stored public half while signatures come from the seed: a half that
    // is not the seed's own would be announced for signatures it can never check.
    if (!publicHalfMatchesSeed(id.APIPrivate)) {
      throw base::Error("nodeclient: identity file " + path +
                        " is damaged: its auth public key does not belong to its private key; restore the file, "
                        "or move it aside to register this device anew");
    }

    std::vector<unsigned char> wg;
    try {
      wg = base::base64Decode(wgPrivateKey);
      if (wg.size() != id.WGPrivate.size()) {
        throw base::Error("decoded to " + std::to_string(wg.size()) + " bytes, want " + std::to_string(id.WGPrivate.size()));
      }
    } catch (const base::Error&) {
      throw base::wrapError("nodeclient: identity file has a malformed wg key", std::current_exception());
    }
    std::memcpy(id.WGPrivate.data(), wg.data(), wg.size());
    return id;
  }
};

}  // namespace

std::array<unsigned char, 32> Identity::APIPublic() const {
  std::array<unsigned char, 32> pub;
  std::memcpy(pub.data(), APIPrivate.data() + 32, pub.size());
  return pub;
}

std::array<unsigned char, 32> Identity::WGPublic() const {
  initSodium();
  std::array<unsigned char, 32> pub{};
  // Fails only for a key whose product is the all-zero point, which no clamped key gives; the zero key
  // that would remain is then refused by every WireGuard peer.
  (void)::crypto_scalarmult_base(pub.data(), WGPrivate.data());
  return pub;
}

void Identity::Save(const std::string& dir) const {
  try {
    ensureStateDir(dir);
  } catch (const std::exception&) {
    throw base::wrapError("nodeclient", std::current_exception());
  }
  nlohmann::ordered_json doc;
  doc["worker_id"] = WorkerID;
  doc["overlay_ip"] = OverlayIP;
  doc["api_private_key"] = base::base64Encode(APIPrivate);
  doc["wg_private_key"] = base::base64Encode(WGPrivate);
  base::writeFileAtomic(dir, std::string(IdentityFileName), jsonfile::dump(doc), 0600, invokerOwner());
}

Identity newIdentity() {
  Identity id;
  try {
    initSodium();
    std::array<unsigned char, 32> pub;
    if (::crypto_sign_keypair(pub.data(), id.APIPrivate.data()) != 0) throw base::Error("key generation failed");
  } catch (const std::exception&) {
    throw base::wrapError("nodeclient: generate auth key", std::current_exception());
  }
  ::randombytes_buf(id.WGPrivate.data(), id.WGPrivate.size());
  id.WGPrivate[0] &= 248;
  id.WGPrivate[31] &= 127;
  id.WGPrivate[31] |= 64;
  return id;
}

Identity LoadOrCreate(const std::string& dir) {
  std::string path = dir + "/" + std::string(IdentityFileName);
  std::string text;
  try {
    text = base::readFile(path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return newIdentity();
    throw base::wrapError("nodeclient: read identity", std::current_exception());
  }
  IdentityFile file;
  try {
    nlohmann::json doc = jsonfile::parseObject(text);
    file.workerID = jsonfile::stringField(doc, "worker_id");
    file.overlayIP = jsonfile::stringField(doc, "overlay_ip");
    file.apiPrivateKey = jsonfile::stringField(doc, "api_private_key");
    file.wgPrivateKey = jsonfile::stringField(doc, "wg_private_key");
  } catch (const base::Error&) {
    throw base::wrapError("nodeclient: identity file is corrupt", std::current_exception());
  }
  return file.decode(path);
}

}  // namespace account
