// The sample tree as a program, so shell completion scripts can call it back like a real tool.
#include <iostream>

#include "support/sample_tree.hpp"

int main(int argc, char** argv) {
  auto root = clitest::sampleTree();
  try {
    root->execute(cli::Args(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "prog: " << e.what() << '\n';
    return 5;
  }
  return 0;
}
