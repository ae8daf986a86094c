// Runs the sample tree on one argument list and captures what it printed and what it threw.
#pragma once

#include <sstream>
#include <string>

#include "platform/cli/command.hpp"
#include "support/sample_tree.hpp"

namespace clitest {

struct Outcome {
  std::string out;
  std::string err;
  std::string error;  // the UsageError text, empty on success
};

inline Outcome runSample(const cli::Args& args) {
  auto root = sampleTree();
  std::ostringstream out;
  std::ostringstream err;
  root->setOutput(out);
  root->setErrorOutput(err);
  Outcome outcome;
  try {
    root->execute(args);
  } catch (const cli::UsageError& e) {
    outcome.error = e.what();
  }
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace clitest
