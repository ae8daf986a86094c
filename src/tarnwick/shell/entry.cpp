// The only place that turns an error into the "tarnwick: ..." line and an exit status.
#include "tarnwick/shell/entry.hpp"

#include <cstdio>
#include <iostream>

#include "tarnwick/domain/errors.hpp"
#include "tarnwick/shell/tree.hpp"

namespace shell {

int runMain(int argc, char** argv) {
  std::exception_ptr err;
  try {
    if (argc <= 1 && isInteractive()) {
      runMenu();
    } else {
      auto root = newRoot();
      root->execute(cli::Args(argv + 1, argv + argc));
    }
  } catch (...) {
    err = std::current_exception();
  }
  std::cout.flush();
  std::fflush(stdout);
  if (!err) return 0;
  // Some parser messages end in a line break of their own (the suggestion list); the error line
  // still ends with exactly one.
  std::string line = "tarnwick: " + base::errorText(err);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  return static_cast<int>(domain::exitCodeOf(err));
}

}  // namespace shell
