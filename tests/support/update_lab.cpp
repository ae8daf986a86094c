// Starting the lab's download server and reading its two announcement lines.
#include "update_lab.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/base/files.hpp"

namespace updatetest {

LabRelease::LabRelease(const LabReleaseOptions& options) : dataDir_(options.dataDir.empty() ? dir_.path() : options.dataDir) {
  std::vector<std::string> args{"release", "serve", "--data", dataDir_, "--program", options.program};
  if (!options.version.empty()) args.insert(args.end(), {"--version", options.version});
  if (!options.notes.empty()) args.insert(args.end(), {"--notes", options.notes});
  if (!options.fault.empty()) args.insert(args.end(), {"--fault", options.fault});
  if (!options.listen.empty()) args.insert(args.end(), {"--listen", options.listen});
  testsupport::BackgroundOptions background{.unsetEnv = {}, .stderrPath = dir_.path() + "/release.log"};
  if (options.netns.empty()) {
    process_ = std::make_unique<testsupport::Background>(TW_LAB_BINARY, args, background);
  } else {
    args.insert(args.begin(), {"netns", "exec", options.netns, TW_LAB_BINARY});
    process_ = std::make_unique<testsupport::Background>("/usr/sbin/ip", args, background);
  }
  const auto key = process_->nextLine(std::chrono::seconds(30));
  const auto ready = process_->nextLine(std::chrono::seconds(30));
  const std::string keyPrefix = "release key ";
  const std::string::size_type at = ready ? ready->find(" listening on ") : std::string::npos;
  if (!key || !key->starts_with(keyPrefix) || at == std::string::npos) {
    std::string log;
    try {
      log = base::readFile(dir_.path() + "/release.log");
    } catch (const std::exception&) {
    }
    throw std::runtime_error("the lab's download server did not come up: " + log);
  }
  publicKey_ = key->substr(keyPrefix.size());
  url_ = ready->substr(at + 14);
}

std::string fileBytes(const std::string& path) { return base::readFile(path, std::size_t{1} << 30); }

}  // namespace updatetest
