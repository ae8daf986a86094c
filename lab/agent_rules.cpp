// The agent's input rules.
#include "lab/agent_rules.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lab/connect_errors.hpp"
#include "tarnwick/agent/runtime.hpp"

namespace lab {
namespace {

[[noreturn]] void invalid(const std::string& message) { throw ConnectError("invalid_argument", message); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past U+10FFFF.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t minimum = len == 1 ? 0 : len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

void checkRuntimeName(std::string_view kind, const std::string& name) {
  const bool ok = !name.empty() && name.size() <= 64 && (isLetter(name[0]) || isDigit(name[0])) &&
                  std::all_of(name.begin(), name.end(),
                              [](char c) { return isLetter(c) || isDigit(c) || c == '.' || c == '_' || c == '-'; });
  if (!ok) {
    invalid("invalid " + std::string(kind) + " name " + quoted(name) +
            ": use 1 to 64 letters, digits, '.', '_' or '-', starting with a letter or digit");
  }
}

std::string restartPolicy(const std::string& policy) {
  if (policy.empty()) return "always";
  if (std::find(RestartPolicies.begin(), RestartPolicies.end(), policy) == RestartPolicies.end()) {
    invalid("invalid restart policy " + quoted(policy) + ": use always, on-failure or never");
  }
  return policy;
}

void checkSecretName(const std::string& name) {
  // A name too long to repeat is refused without being repeated.
  if (name.size() > kMaxSecretNameBytes) {
    invalid("a secret name is longer than " + std::to_string(kMaxSecretNameBytes) + " bytes");
  }
  const bool ok = !name.empty() && (isLetter(name[0]) || name[0] == '_') &&
                  std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '_'; });
  if (!ok) {
    invalid("invalid secret name " + quoted(name) +
            ": use letters, digits and '_', starting with a letter or '_' (it becomes an environment variable)");
  }
}

void checkBindingKind(const std::string& kind) {
  if (std::find(BindingKinds.begin(), BindingKinds.end(), kind) == BindingKinds.end()) {
    invalid("invalid target kind " + quoted(kind) + ": use service or cron");
  }
}

void checkCommand(const std::string& command) {
  if (command.find_first_not_of(" \t\r\n") == std::string::npos) invalid("the command is empty");
  if (command.find('\0') != std::string::npos) invalid("the command contains a NUL byte");
}

std::string workingDirectory(const std::string& cwd, const std::string& workspace) {
  if (cwd.empty()) return workspace;
  if (cwd[0] != '/') invalid("working directory " + quoted(cwd) + " is not an absolute path");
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
  if (!validUtf8(value)) invalid("a secret value must be UTF-8 text");
}

}  // namespace lab
