// The secret search over collected outputs and the log files found at the end.
#include "secret_audit.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

// Collects texts and searches them for values and patterns that must not appear. The registering
// methods only store what they are given; leaks reads the log files and does the whole search, so
// call it after the program has finished writing.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void SecretAudit::secret(const std::string& what, const std::string& value) {
  // An empty string is found in every text, so it would report a leak everywhere.
  if (value.empty()) return;
  for (const auto& known : values_) {
    // The first description given for a value is the one reported.
    if (known.value == value) return;
  }
  values_.push_back({what, value});
}

void SecretAudit::pattern(const std::string& what, const std::string& regex) {
  // The expression is compiled here, so a malformed one throws at registration.
  patterns_.push_back({what, std::regex(regex)});
}

void SecretAudit::output(const std::string& where, const std::string& text) { outputs_.push_back({where, text}); }

void SecretAudit::logFile(const std::string& path) { logFiles_.push_back(path); }

void SecretAudit::logsUnder(const std::string& dir) { logDirs_.push_back(dir); }

std::vector<std::string> SecretAudit::leaks() const {
  // Works on a copy, so repeated calls do not pile up file texts.
  std::vector<Output> all = outputs_;
  for (const auto& path : logFiles_) all.push_back({path, fileText(path)});
  for (const auto& dir : logDirs_) {
    std::error_code ignored;
    // With the error_code, a directory that cannot be opened gives an empty range instead of
    // throwing.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
      if (entry.is_regular_file(ignored) && entry.path().filename().string().ends_with(".log")) {
        all.push_back({entry.path().string(), fileText(entry.path().string())});
      }
    }
  }
  std::vector<std::string> found;
  for (const auto& out : all) {
    for (const auto& v : values_) {
      if (out.text.find(v.value) != std::string::npos) found.push_back(v.what + " in " + out.where);
    }
    for (const auto& p : patterns_) {
      if (std::regex_search(out.text, p.regex)) found.push_back(p.what + " in " + out.where);
    }
  }
  return found;
}

}  // namespace testsupport
