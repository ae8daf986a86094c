// The program's manual page in roff, rendered from the same command tree, use lines, texts and flag
// descriptions that --help shows, so that the two cannot disagree.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/cli/command.hpp"

namespace cli {

struct ManPageInfo {
  std::string date;         // shown in the footer, e.g. "2026-12-16"
  std::string description;  // paragraphs separated by blank lines
  std::vector<std::pair<std::string, std::string>> environment;  // variable, meaning
  std::vector<std::pair<std::string, std::string>> exitStatus;   // status, meaning
};

// Section 1 page for `root`: its flags under OPTIONS, then one subsection per listed command (the
// commands help lists, its own `help` and `completion` included, hidden ones left out), in help's order.
std::string manPage(Command& root, const ManPageInfo& info);

}  // namespace cli
