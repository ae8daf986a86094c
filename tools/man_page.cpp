// man-page DATE OUTPUT: writes tarnwick's manual page, rendered from the command tree the program
// builds, to OUTPUT. The build runs it, so the page always matches the program's --help.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/cli/man_page.hpp"
#include "tarnwick/shell/manual.hpp"
#include "tarnwick/shell/tree.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: man-page DATE OUTPUT\n";
    return 2;
  }
  const cli::ManPageInfo info = shell::manual(argv[1]);
  // Some flag defaults come from these variables; the page shows the defaults of a clean environment,
  // not the builder's.
  for (const auto& [names, meaning] : info.environment) {
    size_t start = 0;
    while (start < names.size()) {
      const size_t comma = std::min(names.find(", ", start), names.size());
      ::unsetenv(names.substr(start, comma - start).c_str());
      start = comma + 2;
    }
  }
  auto root = shell::newRoot();
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << cli::manPage(*root, info);
  out.close();
  if (!out) {
    std::cerr << "man-page: cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
