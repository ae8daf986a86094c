// The inside of a FlagSet: each flag with its type, default text and bound variable, shared by the
// parser, help rendering and completion.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cli/flags.hpp"

namespace cli {

struct Flag {
  std::string name;
  char shorthand = '\0';
  std::string usage;
  std::string defaultText;  // the default as help shows it (Go %v form)
  bool changed = false;
  bool required = false;
  bool builtin = false;  // --help or --version, added by the layer
  std::variant<std::string*, bool*, int*, std::vector<std::string>*> target;
  ValueCompleter completeValues;  // unset: file names

  bool isBool() const { return std::holds_alternative<bool*>(target); }
  bool isList() const { return std::holds_alternative<std::vector<std::string>*>(target); }
  // "string", "int", "strings", or "" for booleans.
  const char* typeWord() const;
  bool defaultIsZero() const;
  // Stores `value`; on failure returns false and sets `error` to the conversion's own text.
  bool assign(const std::string& value, std::string& error);
  // Parses and stores `value` and marks the flag changed; throws UsageError
  // "invalid argument %q for %q flag: %v" on a bad value.
  void set(const std::string& value);
};

struct FlagSet::Impl {
  std::vector<std::unique_ptr<Flag>> flags;  // registration order; pointers stay stable

  Flag* find(std::string_view name) const;
  Flag* findShorthand(char c) const;
  Flag& add(const std::string& name, char shorthand, const std::string& usage, std::string defaultText);
};

}  // namespace cli
