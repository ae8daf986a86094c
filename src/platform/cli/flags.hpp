// Typed flags bound to caller-owned variables, with pflag-style syntax: --name value, --name=value,
// -n value, -nvalue, clustered boolean shorthands, and "--" ending the flags.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cli {

// Shell completion of a value: every candidate as "value" or "value\tdescription". The layer offers
// those that begin with what has been typed, so a completer returns them all.
using ValueCompleter = std::function<std::vector<std::string>()>;

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each sets *target to the default at once and to the parsed value when the flag is given.
  // shorthand '\0' means none.
  void addString(const std::string& name, std::string* target, const std::string& def,
                 const std::string& usage, char shorthand = '\0');
  void addBool(const std::string& name, bool* target, bool def, const std::string& usage,
               char shorthand = '\0');
  void addInt(const std::string& name, int* target, int def, const std::string& usage,
              char shorthand = '\0');
  // Values split at commas (CSV rules, so quotes protect commas); the flag may repeat: the first use
  // replaces the default, later uses append.
  void addStringList(const std::string& name, std::vector<std::string>* target,
                     const std::vector<std::string>& def, const std::string& usage,
                     char shorthand = '\0');

  void markRequired(const std::string& name);
  // Values offered when the flag's value is completed; without a completer the shell offers file names.
  void completeValues(const std::string& name, ValueCompleter complete);
  bool changed(const std::string& name) const;  // given on the command line

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cli
