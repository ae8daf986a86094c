// The only place that turns an error into the "tarnwick: ..." line and an exit status.
#include "tarnwick/shell/entry.hpp"

#include <cerrno>
#include <cstdio>

#include "tarnwick/cmd/text.hpp"
#include "tarnwick/domain/errors.hpp"
#include "tarnwick/shell/tree.hpp"

namespace shell {
namespace {

// Standard output went to a pipe whose reader has left: nobody is there to tell.
bool readerGone(const std::exception_ptr& err) {
  const auto* output = base::findError<cmd::OutputError>(err);
  return output && output->code().value() == EPIPE;
}

}  // namespace

std::string errorLine(const std::exception_ptr& err) {
  // Some parser messages end in a line break of their own (the suggestion list); the error line
  // still ends with exactly one.
  std::string line = "tarnwick: " + base::errorText(err);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line.push_back('\n');
  return line;
}

int runMain(int argc, char** argv) {
  std::exception_ptr err;
  try {
    if (argc <= 1 && isInteractive()) {
      runMenu();
    } else {
      auto root = newRoot();
      root->setOutput(cmd::outStream());
      root->execute(cli::Args(argv + 1, argv + argc));
    }
  } catch (...) {
    err = std::current_exception();
  }
  // Output that never arrived makes a failed run; the command's own error, when it has one, is the
  // one reported.
  try {
    cmd::flushOut();
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  if (!err) return 0;
  const int status = static_cast<int>(domain::exitCodeOf(err));
  if (readerGone(err)) return status;
  const std::string line = errorLine(err);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

}  // namespace shell
