// `tarnwick update` and `tarnwick update --check`. Nothing is written before both the envelope and
// the artefact have verified, and the daemon is stopped only once the new executable is in place.
#include "tarnwick/update/update.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/http_client.hpp"
#include "tarnwick/cmd/settings.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/tunnel/daemon_control.hpp"
#include "tarnwick/update/download.hpp"
#include "tarnwick/update/install.hpp"
#include "tarnwick/update/release.hpp"
#include "tarnwick/update/version.hpp"

namespace update {
namespace {

struct Published {
  std::string server;  // the base URL that delivered the envelope
  std::string envelope;
};

// The first server that delivers "/manifest.json"; only the last failure is reported. A server whose
// answer is larger than any envelope ends the search: it did answer, so it is not passed over like one
// that could not be reached.
Published fetchEnvelope(const std::vector<std::string>& servers) {
  std::exception_ptr lastFailure;
  for (const std::string& server : servers) {
    try {
      return {server, fetchBytes(server + "/manifest.json", MaxManifestBytes)};
    } catch (const rpc::TransportError& failure) {
      if (failure.bodyTooLarge()) {
        throw domain::New(domain::CodePlatform,
                          "release manifest is larger than " + std::to_string(MaxManifestBytes) + " bytes");
      }
      lastFailure = std::current_exception();
    } catch (const std::exception&) {
      lastFailure = std::current_exception();
    }
  }
  throw dlErr(lastFailure);
}

// Downloads the artefact into `staged`, hashing it on the way; returns its size. Nothing is kept in
// memory but the piece in hand.
std::uint64_t download(const std::string& url, const std::string& name, std::uint64_t limit, StagedExecutable& staged,
                       Sha256& hash) {
  std::uint64_t size = 0;
  try {
    fetchInto(url, limit, [&](std::string_view piece) {
      hash.update(piece);
      staged.write(piece);
      size += piece.size();
    });
  } catch (const rpc::TransportError& failure) {
    if (failure.bodyTooLarge()) throw artefactTooLarge(name, limit);
    throw dlErr(std::current_exception());
  } catch (const StatusError&) {
    throw dlErr(std::current_exception());
  }
  return size;
}

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// Release notes line by line, each as it may reach the terminal.
void printNotes(std::string_view notes) {
  while (!notes.empty()) {
    const std::size_t end = notes.find('\n');
    cmd::writeOut(cmd::shown(notes.substr(0, end)) + "\n");
    if (end == std::string_view::npos) break;
    notes.remove_prefix(end + 1);
  }
}

}  // namespace

void runUpdate(const UpdateOptions& options) {
  const PublicKey key = releasePublicKey(options.pubkey);
  std::vector<std::string> servers;
  if (options.url.empty()) {
    servers.assign(cmd::downloadCandidates.begin(), cmd::downloadCandidates.end());
  } else {
    servers = {options.url};
  }

  cmd::writeOut("checking for a newer version …\n");
  const Published published = fetchEnvelope(servers);
  const ReleaseManifest manifest = VerifyRelease(key, published.envelope);
  const std::string& own = cmd::Version;
  const std::string version = cmd::shown(manifest.Version);
  const int order = CompareVersions(manifest.Version, own);

  if (options.check) {
    if (order == 1) {
      cmd::writeOut(version + " is available (you are on " + own + ") — install with `sudo tarnwick update`\n");
    } else {
      cmd::writeOut("already on the latest version (" + own + ")\n");
    }
    return;
  }
  if (order == -1 && !options.allowDowngrade) {
    throw domain::New(domain::CodeUserError, "the published version (" + version + ") is older than this one (" + own + ")")
        .WithHint("this is normal right after a release is rolled back; pass --allow-downgrade to install it anyway");
  }
  if (order == 0) {
    cmd::writeOut("already on the latest version (" + own + ")\n");
    return;
  }

  const std::string name = artefactName();
  const std::uint64_t limit = artefactLimit(manifest, name, MaxDownloadBytes);
  cmd::writeOut("downloading " + name + " " + version + " …\n");
  // The download goes straight into the new file beside the executable, which becomes executable and
  // takes the program's place only once it has verified; any failure removes it.
  const std::string self = selfPath();
  StagedExecutable staged(self);
  Sha256 hash;
  const std::uint64_t size = download(published.server + "/" + name, name, limit, staged, hash);
  VerifyArtefact(manifest, name, hash);
  cmd::writeOut("downloaded " + megabytes(size) + " MB, signature verified\n");

  staged.install();
  cmd::writeOut("updated " + self + ": " + own + " -> " + version + "\n");
  if (!manifest.Notes.empty()) printNotes(manifest.Notes);
  restartDaemonAfterUpdate();
}

void restartDaemonAfterUpdate() {
  try {
    tunnel::restartRecordedDaemons();
  } catch (const std::exception&) {
    throw domain::Error(domain::CodePlatform,
                        "updated, but the tunnel did not come back: " + base::errorText(std::current_exception()),
                        "run `sudo tarnwick connect` to reconnect", std::current_exception());
  }
}

}  // namespace update
