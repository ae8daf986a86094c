// Printing a log file that the agent names: the client reads it from the local file system itself.
#include <cerrno>

#include "platform/base/files.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"

namespace agent {

std::string readLog(const std::string& path) {
  if (path.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    throw domain::New(domain::CodeUserError, "there is no log for this yet");
  }
  try {
    return base::readFile(path);
  } catch (...) {
    const auto err = std::current_exception();
    if (base::chainHasErrno(err, ENOENT)) {
      throw domain::New(domain::CodeUserError, "no log yet at " + cmd::shown(path))
          .WithHint("the job or service may not have produced output yet");
    }
    throw domain::New(domain::CodePlatform, base::errorText(err));
  }
}

void catFile(const std::string& path) { cmd::writeOut(readLog(path)); }

}  // namespace agent
