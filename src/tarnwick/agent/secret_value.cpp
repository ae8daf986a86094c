// Reading a secret's value: at a hidden prompt on a terminal, or from a pipe. The value never comes
// from an argument, because arguments are visible to every process on the machine.
#include <unistd.h>

#include <cerrno>

#include "platform/base/utf8.hpp"
#include "platform/term/terminal.hpp"
#include "tarnwick/agent/runtime.hpp"
#include "tarnwick/domain/errors.hpp"

namespace agent {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the prompt is a courtesy; a closed standard error must not stop the read
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads at most `limit` bytes, stopping early at the end of the input.
std::string readUpTo(int fd, std::size_t limit) {
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::systemError(errno, "read standard input");
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

domain::Error readFailure(const std::exception_ptr& err) {
  return domain::New(domain::CodePlatform, base::errorText(err));
}

}  // namespace

std::string readSecretValue(const std::string& name, int inFd, int promptFd) {
  std::string value;
  if (term::isTerminal(inFd)) {
    writeAll(promptFd, "value for " + name + " (input hidden): ");
    try {
      value = term::readHiddenLine(inFd);
    } catch (...) {
      writeAll(promptFd, "\n");
      throw readFailure(std::current_exception());
    }
    writeAll(promptFd, "\n");
  } else {
    // One byte more than a value may hold, plus its final newline: anything longer is refused whole
    // rather than cut into a different secret.
    try {
      value = readUpTo(inFd, MaxSecretBytes + 2);
    } catch (...) {
      throw readFailure(std::current_exception());
    }
    if (value.size() <= MaxSecretBytes + 1 && !value.empty() && value.back() == '\n') value.pop_back();
  }
  if (value.size() > MaxSecretBytes) {
    throw domain::New(domain::CodeUserError, "secret value is longer than " + std::to_string(MaxSecretBytes) + " bytes")
        .WithHint("nothing was stored; store a shorter value");
  }
  if (!base::validUtf8(value)) {
    throw domain::New(domain::CodeUserError, "secret value is not valid UTF-8 text")
        .WithHint("nothing was stored; encode binary values, e.g. with base64");
  }
  return value;
}

}  // namespace agent
