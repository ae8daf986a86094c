// Signing the lab's release through the publisher's own signer, then spoiling it as a test asked.
#include "release/publication.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "kit/lab_args.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "release_signer.hpp"
#include "tarnwick/update/release.hpp"

namespace lab {
namespace {

// Flips the first letter of the version inside the manifest's base64: the text still decodes, the
// signature no longer covers it.
std::string tamperManifest(const std::string& envelope, const std::string& manifest) {
  std::string changed = manifest;
  const std::size_t at = changed.find("\"version\":\"") + 11;
  changed[at] = changed[at] == '9' ? '8' : '9';
  std::string out = envelope;
  const std::string original = base::base64Encode(manifest);
  out.replace(out.find(original), original.size(), base::base64Encode(changed));
  return out;
}

}  // namespace

ReleaseFault releaseFault(const std::string& name) {
  static const std::map<std::string, ReleaseFault> names{
      {"wrong-key", ReleaseFault::wrongKey},
      {"tamper-manifest", ReleaseFault::tamperedManifest},
      {"tamper-artefact", ReleaseFault::tamperedArtefact},
      {"upper-digest", ReleaseFault::upperCaseDigest},
      {"no-artefact", ReleaseFault::noArtefact},
      {"malformed-envelope", ReleaseFault::malformedEnvelope},
      {"not-found", ReleaseFault::notFound},
      {"escape-status", ReleaseFault::escapeStatus},
      {"oversized-artefact", ReleaseFault::oversizedArtefact},
      {"endless-artefact", ReleaseFault::endlessArtefact},
      {"endless-manifest", ReleaseFault::endlessManifest},
  };
  const auto found = names.find(name);
  if (found == names.end()) throw UsageError{"unknown release fault \"" + name + "\""};
  return found->second;
}

Publication publish(const std::string& dataDir, const std::string& program, const std::string& version,
                    const std::string& notes, ReleaseFault fault) {
  const std::string keyFile = dataDir + "/release.key";
  Publication out;
  out.publicKey = ::access(keyFile.c_str(), F_OK) == 0 ? releasesign::publicKey(keyFile) : releasesign::generateKey(keyFile);
  out.artefactName = update::artefactName();
  out.artefact = base::readFile(program, std::size_t{1} << 30);

  std::string digest = update::sha256Hex(out.artefact);
  if (fault == ReleaseFault::upperCaseDigest) {
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  const std::string listedAs = fault == ReleaseFault::noArtefact ? "tarnwick-plan9-mips" : out.artefactName;
  std::map<std::string, std::uint64_t> sizes{{listedAs, out.artefact.size()}};
  if (fault == ReleaseFault::endlessArtefact) sizes.clear();
  const std::string manifest = releasesign::manifestJson(version, {{listedAs, digest}}, sizes, notes);

  std::string signingKey = keyFile;
  if (fault == ReleaseFault::wrongKey) {
    signingKey = dataDir + "/throwaway.key";
    ::unlink(signingKey.c_str());
    releasesign::generateKey(signingKey);
  }
  out.envelope = releasesign::signEnvelope(signingKey, manifest);

  if (fault == ReleaseFault::tamperedManifest) out.envelope = tamperManifest(out.envelope, manifest);
  if (fault == ReleaseFault::malformedEnvelope) out.envelope = out.envelope.substr(0, out.envelope.size() / 2);
  if (fault == ReleaseFault::tamperedArtefact) out.artefact.back() ^= 0x01;
  return out;
}

}  // namespace lab
