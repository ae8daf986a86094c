// What the lab's download server publishes: the signed envelope and the artefact, made from a built
// program and the lab's signing key, or spoiled on purpose in one way for a test.
#pragma once

#include <string>

namespace lab {

// Ways a published release can be wrong, one at a time.
enum class ReleaseFault {
  none,
  wrongKey,           // signed with a throwaway key instead of the lab's
  tamperedManifest,   // the manifest changed after signing
  tamperedArtefact,   // the artefact changed after its digest was taken
  upperCaseDigest,    // the right digest, in upper-case hex
  noArtefact,         // the manifest lists only another platform's artefact
  malformedEnvelope,  // the envelope is not JSON
  notFound,           // every path answers 404
  escapeStatus,       // every path answers 404 with terminal escapes in the status line's reason
  oversizedArtefact,  // the artefact goes on with zero bytes past the size the manifest lists
  endlessArtefact,    // the manifest lists no size, as older ones did, and the artefact never ends
  endlessManifest,    // the envelope never ends
};

// The fault named on the command line ("wrong-key", ...); throws UsageError for an unknown name.
ReleaseFault releaseFault(const std::string& name);

struct Publication {
  std::string publicKey;  // the lab's release key, standard base64
  std::string envelope;   // served as /manifest.json (followed by zero bytes without end under a fault)
  std::string artefactName;
  std::string artefact;   // served as /<artefactName> (followed by zero bytes without end when a
                          // fault sends more than the manifest lists)
};

// Signs a release of `program` (its bytes under this platform's artefact name) as `version` with
// `notes`, with the key in "<dataDir>/release.key", which is made (mode 0600) when absent.
Publication publish(const std::string& dataDir, const std::string& program, const std::string& version,
                    const std::string& notes, ReleaseFault fault);

}  // namespace lab
