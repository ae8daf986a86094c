// The release key file and the signing of manifests, on libsodium.
#include "release_signer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/error.hpp"
#include "platform/base/files.hpp"

// Turns a seed file into an Ed25519 key pair and signs manifest text with it. publicKey and
// signEnvelope both go through loadKey, which derives the pair afresh on each call, so no key is
// kept between calls. For a release, programVersion supplies the version if none was given,
// manifestJson builds the text, and signEnvelope wraps those exact bytes with their signature.
// Failures surface as exceptions.
extern char** environ;

namespace releasesign {
namespace {

// A secret key in memory, wiped when it goes.
struct SecretKey {
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> bytes{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pub{};
  ~SecretKey() { ::sodium_memzero(bytes.data(), bytes.size()); }
};

// sodium_init returns 1 when the library is already set up, so repeated calls are harmless and
// only a negative result is an error.
void initSodium() {
  if (::sodium_init() < 0) throw base::Error("libsodium cannot be initialised");
}

// The file holds just the seed; both halves of the pair are computed from it.
void loadKey(const std::string& path, SecretKey& key) {
  initSodium();
  base::UniqueFd fd = base::openRegular(path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw base::systemError(errno, "stat " + path);
  // 077 covers the group and other bits: 0640 leaves 040 and is refused, while 0600 and 0400 pass.
  if ((info.st_mode & 077) != 0) throw base::Error("signing key " + path + " is open to other users: chmod 600 it");
  std::string text = base::readFile(path, 256);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<unsigned char> seed;
  try {
    seed = base::base64Decode(text);
  } catch (const base::Error&) {
    // Undecodable reads as the wrong length, which is reported below once the text is wiped.
  }
  ::sodium_memzero(text.data(), text.size());
  // The length test must come first, because crypto_sign_seed_keypair reads 32 bytes without being
  // told the size. The result is kept in a flag so that the seed is wiped before the throw.
  const bool usable = seed.size() == crypto_sign_SEEDBYTES &&
                      ::crypto_sign_seed_keypair(key.pub.data(), key.bytes.data(), seed.data()) == 0;
  ::sodium_memzero(seed.data(), seed.size());
  if (!usable) throw base::Error("signing key " + path + " is not a base64 Ed25519 seed of 32 bytes");
}

}  // namespace

std::string generateKey(const std::string& path) {
  initSodium();
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  ::randombytes_buf(seed.data(), seed.size());
  std::string text = base::base64Encode(seed) + "\n";
  ::sodium_memzero(seed.data(), seed.size());

  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // errno is saved before the cleanup calls can change it. fd is empty only when open failed, so a
  // file that already existed is not unlinked.
  const auto fail = [&](const char* step) {
    const int code = errno;
    ::sodium_memzero(text.data(), text.size());
    if (fd) ::unlink(path.c_str());
    throw base::systemError(code, std::string(step) + " " + path);
  };
  if (!fd) fail("create");
  // The umask can clear bits from the mode given to open, but not from fchmod.
  if (::fchmod(fd.get(), 0600) != 0) fail("chmod");
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("write");
  if (::fsync(fd.get()) != 0) fail("sync");
  ::sodium_memzero(text.data(), text.size());
  // Loading the file again proves that the stored seed is usable before its public key is
  // reported.
  return publicKey(path);
}

std::string publicKey(const std::string& path) {
  SecretKey key;
  loadKey(path, key);
  return base::base64Encode(key.pub);
}

std::string manifestJson(const std::string& version, const std::map<std::string, std::string>& digests,
                         const std::map<std::string, std::uint64_t>& sizes, const std::string& notes) {
  nlohmann::ordered_json doc;
  doc["version"] = version;
  // Set up front so that it appears as {} even without digests; "size" exists only once an entry
  // is assigned.
  doc["sha256"] = nlohmann::ordered_json::object();
  for (const auto& [name, digest] : digests) doc["sha256"][name] = digest;
  for (const auto& [name, size] : sizes) doc["size"][name] = size;
  if (!notes.empty()) doc["notes"] = notes;
  return doc.dump();
}

std::string signEnvelope(const std::string& keyPath, std::string_view manifest) {
  SecretKey key;
  loadKey(keyPath, key);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  ::crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                         manifest.size(), key.bytes.data());
  nlohmann::ordered_json doc;
  // Base64 preserves the signed bytes exactly, so a verifier need not rebuild the JSON.
  doc["manifest"] = base::base64Encode(manifest);
  doc["signature"] = base::base64Encode(signature);
  return doc.dump() + "\n";
}

std::string programVersion(const std::string& program) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its stdout lacks the
  // flag and survives.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw base::systemError(errno, "pipe");
  base::UniqueFd readEnd(pipeFds[0]);
  base::UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string arg0 = program;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t child = -1;
  const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) throw base::systemError(rc, "run " + program);
  // While the parent holds a write end, read never reports end of file.
  writeEnd.reset();

  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    // Output past the cap is still drained, so the child cannot block on a full pipe; out ends at
    // 8191 bytes at most.
    if (n > 0 && out.size() < 4096) out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string line = out.substr(0, out.find('\n'));
  // "tool 1.4.2" gives "1.4.2"; a line without a space, or ending in one, is rejected.
  const std::size_t space = line.rfind(' ');
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || space == std::string::npos || space + 1 == line.size()) {
    throw base::Error(program + " --version did not report a version");
  }
  return line.substr(space + 1);
}

}  // namespace releasesign
