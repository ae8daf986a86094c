// Shell completion scripts. Each one asks the program itself for candidates through the hidden
// `__complete` command, so the scripts never go stale when commands or flags change.
#pragma once

#include <string>

namespace cli {

std::string bashCompletionScript(const std::string& program);
std::string zshCompletionScript(const std::string& program, bool withDescriptions);
std::string fishCompletionScript(const std::string& program, bool withDescriptions);

}  // namespace cli
