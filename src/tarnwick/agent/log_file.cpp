// Printing a log file that the agent names: the client reads it from the local file system itself,
// piece by piece, so that a log of any length takes the same little memory.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/error.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"

namespace agent {
namespace {

constexpr std::size_t LogChunkBytes = 64 * 1024;

}  // namespace

base::UniqueFd openLog(const std::string& path) {
  if (path.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
    throw domain::New(domain::CodeUserError, "there is no log for this yet");
  }
  try {
    return base::openRegular(path);
  } catch (...) {
    const auto err = std::current_exception();
    if (base::chainHasErrno(err, ENOENT)) {
      throw domain::New(domain::CodeUserError, "no log yet at " + cmd::shown(path))
          .WithHint("the job or service may not have produced output yet");
    }
    throw domain::New(domain::CodePlatform, base::errorText(err));
  }
}

void catFile(const std::string& path) {
  const base::UniqueFd fd = openLog(path);
  std::vector<char> chunk(LogChunkBytes);
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw domain::New(domain::CodePlatform, base::systemError(errno, "read " + path).what());
    if (n == 0) return;
    cmd::writeOut(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace agent
