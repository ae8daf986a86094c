// A search of everything a run printed or logged for the secrets it handled: exact values (tokens,
// keys in each of their spellings, secret values) and patterns (token shapes whose values the test
// never sees). Outputs are collected along the way and searched once at the end; a finding names the
// secret and where it was, never the secret itself.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace testsupport {

class SecretAudit {
 public:
  // A value that must appear nowhere; empty values, and values already known, are ignored.
  void secret(const std::string& what, const std::string& value);
  // Text matching `regex` (ECMAScript) must appear nowhere.
  void pattern(const std::string& what, const std::string& regex);
  // Text the program printed, from `where` (a command line, a stream).
  void output(const std::string& where, const std::string& text);
  // A log file, read when the audit runs; a file that is not there holds nothing.
  void logFile(const std::string& path);
  // Every regular file below `dir` whose name ends in ".log", found when the audit runs.
  void logsUnder(const std::string& dir);

  // One line per secret found, "<what> in <where>"; empty when nothing leaked.
  std::vector<std::string> leaks() const;

 private:
  struct Value {
    std::string what, value;
  };
  struct Pattern {
    std::string what;
    std::regex regex;
  };
  struct Output {
    std::string where, text;
  };

  std::vector<Value> values_;
  std::vector<Pattern> patterns_;
  std::vector<Output> outputs_;
  std::vector<std::string> logFiles_;
  std::vector<std::string> logDirs_;
};

}  // namespace testsupport
