// The agent's input rules.
#include "agent/rules.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kit/connect_errors.hpp"
#include "platform/base/go_quote.hpp"
#include "platform/base/utf8.hpp"
#include "tarnwick/agent/runtime.hpp"

namespace lab {
namespace {

[[noreturn]] void invalid(const std::string& message) { throw ConnectError("invalid_argument", message); }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void checkRuntimeName(std::string_view kind, const std::string& name) {
  const bool ok = !name.empty() && name.size() <= 64 && (isLetter(name[0]) || isDigit(name[0])) &&
                  std::all_of(name.begin(), name.end(),
                              [](char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_' || c == '-'; });
  if (!ok) {
    invalid("invalid " + std::string(kind) + " name " + base::goQuote(name) +
            ": use 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit");
  }
}

std::string restartPolicy(const std::string& policy) {
  if (policy.empty()) return "always";
  if (std::find(RestartPolicies.begin(), RestartPolicies.end(), policy) == RestartPolicies.end()) {
    invalid("invalid restart policy " + base::goQuote(policy) + ": use always, on-failure or never");
  }
  return policy;
}

void checkSecretName(const std::string& name) {
  // A name too long to repeat is refused without being repeated.
  if (name.size() > MaxSecretNameBytes) {
    invalid("a secret name is longer than " + std::to_string(MaxSecretNameBytes) + " bytes");
  }
  const bool ok = !name.empty() && (isLetter(name[0]) || name[0] == '_') &&
                  std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
  if (!ok) {
    invalid("invalid secret name " + base::goQuote(name) +
            ": use letters, digits and '_', starting with a letter or '_' (it becomes an environment variable)");
  }
}

void checkBindingKind(const std::string& kind) {
  if (std::find(BindingKinds.begin(), BindingKinds.end(), kind) == BindingKinds.end()) {
    invalid("invalid target kind " + base::goQuote(kind) + ": use service or cron");
  }
}

void checkCommand(const std::string& command) {
  if (command.find_first_not_of(" \t\r\n") == std::string::npos) invalid("the command is empty");
  if (command.find('\0') != std::string::npos) invalid("the command contains a NUL byte");
}

std::string workingDirectory(const std::string& cwd, const std::string& workspace) {
  if (cwd.empty()) return workspace;
  if (cwd[0] != '/') invalid("working directory " + base::goQuote(cwd) + " is not an absolute path");
  if (cwd.find('\0') != std::string::npos) invalid("working directory contains a NUL byte");
  struct stat info {};
  if (stat(cwd.c_str(), &info) != 0) invalid("working directory " + cwd + " does not exist");
  if (!S_ISDIR(info.st_mode)) invalid("working directory " + cwd + " is not a directory");
  return cwd;
}

void checkSecretValue(const std::string& value) {
  if (value.size() > agent::MaxSecretBytes) {
    invalid("a secret value is longer than " + std::to_string(agent::MaxSecretBytes) + " bytes");
  }
  if (value.find('\0') != std::string::npos) {
    invalid("a secret value cannot contain a NUL byte: it is passed as an environment variable");
  }
  if (!base::validUtf8(value)) invalid("a secret value must be UTF-8 text");
}

}  // namespace lab
