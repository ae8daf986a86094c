// release-sign: makes the publisher's signing key and signs releases for the download server.
//
//   release-sign keygen KEYFILE      create a signing key (mode 0600, never printed) and print its public
//                                    key, the value a release build takes as TARNWICK_RELEASE_KEY
//   release-sign pubkey KEYFILE      print the public key of a signing key
//   release-sign sign --key KEYFILE [--version V] [--notes TEXT] ARTEFACT...
//                                    print the signed envelope, to be published as manifest.json beside
//                                    the artefacts; each artefact is listed under its file name (e.g.
//                                    tarnwick-linux-amd64) with its SHA-256; the version is V, or what the
//                                    first artefact reports with --version
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "release_signer.hpp"
#include "tarnwick/update/release.hpp"

namespace {

constexpr std::string_view usage =
    "usage: release-sign keygen KEYFILE\n"
    "       release-sign pubkey KEYFILE\n"
    "       release-sign sign --key KEYFILE [--version V] [--notes TEXT] ARTEFACT...\n";

struct UsageError {};

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int sign(const std::vector<std::string>& args) {
  std::string key, version, notes;
  std::vector<std::string> artefacts;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{};
      return args[++i];
    };
    if (args[i] == "--key") {
      key = value();
    } else if (args[i] == "--version") {
      version = value();
    } else if (args[i] == "--notes") {
      notes = value();
    } else if (args[i].starts_with("--")) {
      throw UsageError{};
    } else {
      artefacts.push_back(args[i]);
    }
  }
  if (key.empty() || artefacts.empty()) throw UsageError{};
  if (version.empty()) version = releasesign::programVersion(artefacts.front());
  std::map<std::string, std::string> digests;
  std::map<std::string, std::uint64_t> sizes;
  for (const std::string& path : artefacts) {
    const std::string bytes = base::readFile(path, std::size_t{1} << 30);
    digests[baseName(path)] = update::sha256Hex(bytes);
    sizes[baseName(path)] = bytes.size();
  }
  std::cout << releasesign::signEnvelope(key, releasesign::manifestJson(version, digests, sizes, notes)) << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "keygen") {
      std::cout << releasesign::generateKey(args[1]) << "\n";
      return 0;
    }
    if (args.size() == 2 && args[0] == "pubkey") {
      std::cout << releasesign::publicKey(args[1]) << "\n";
      return 0;
    }
    if (!args.empty() && args[0] == "sign") return sign(args);
    throw UsageError{};
  } catch (const UsageError&) {
    std::cerr << usage;
    return 2;
  } catch (const std::exception& err) {
    std::cerr << "release-sign: " << err.what() << "\n";
    return 1;
  }
}
