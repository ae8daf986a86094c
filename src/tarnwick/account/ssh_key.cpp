// OpenSSH private-key encoding ("openssh-key-v1") of an Ed25519 key, and the key file.
#include "tarnwick/account/ssh_key.hpp"

#include <sodium.h>

#include <cstdint>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/account/state_dir.hpp"

namespace account {
namespace {

constexpr std::string_view KeyType = "ssh-ed25519";
constexpr std::size_t PemLineWidth = 70;  // the width ssh-keygen writes
constexpr std::size_t BlockSize = 8;      // the cipher "none" pads to 8 bytes

// The SSH wire encoding: big-endian 32-bit integers and length-prefixed strings.
class WireWriter {
 public:
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void bytes(const unsigned char* data, std::size_t size) {
    string(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  void raw(std::string_view s) { out_.append(s); }
  std::string& buffer() { return out_; }

 private:
  std::string out_;
};

std::string publicBlob(const Identity& id) {
  WireWriter w;
  w.string(KeyType);
  auto pub = id.APIPublic();
  w.bytes(pub.data(), pub.size());
  return w.buffer();
}

std::string privateSection(const Identity& id) {
  WireWriter w;
  // Two equal check values: a decrypting reader compares them to tell a wrong passphrase.
  std::uint32_t check = ::randombytes_random();
  w.u32(check);
  w.u32(check);
  w.string(KeyType);
  auto pub = id.APIPublic();
  w.bytes(pub.data(), pub.size());
  w.bytes(id.APIPrivate.data(), id.APIPrivate.size());
  w.string("");  // comment
  for (char pad = 1; w.buffer().size() % BlockSize != 0; ++pad) w.buffer().push_back(pad);
  return w.buffer();
}

std::string armour(const std::string& der) {
  std::string body = base::base64Encode(der);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.size(); i += PemLineWidth) {
    out.append(body, i, PemLineWidth);
    out.push_back('\n');
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

// The PEM text of the key.
std::string marshalSSHKey(const Identity& id) {
  if (::sodium_init() < 0) throw base::Error("libsodium cannot be initialised");
  WireWriter w;
  w.raw(std::string_view("openssh-key-v1\0", 15));
  w.string("none");  // cipher
  w.string("none");  // key derivation
  w.string("");      // key derivation options
  w.u32(1);          // number of keys
  w.string(publicBlob(id));
  w.string(privateSection(id));
  return armour(w.buffer());
}

}  // namespace

std::string exportSSHKey(const Identity& id, const std::string& dir) {
  std::string pem;
  try {
    pem = marshalSSHKey(id);
  } catch (const std::exception&) {
    throw base::wrapError("marshal ssh key", std::current_exception());
  }
  try {
    ensureStateDir(dir);
    base::writeFileAtomic(dir, std::string(SshKeyFileName), pem, 0600, invokerOwner());
  } catch (const std::exception&) {
    throw base::wrapError("write ssh key", std::current_exception());
  }
  return dir + "/" + std::string(SshKeyFileName);
}

}  // namespace account
