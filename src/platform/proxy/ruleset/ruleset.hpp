// Rule-set files of the proxy engine: the rules they hold, and reading and writing the binary format.
//
// A file is the three bytes "SRS", a format version byte, then a zlib stream holding the rules. Inside
// the stream: a varint rule count, then each rule as a kind byte (0 default, 1 logical). A default rule
// is a sequence of items, each a type byte and its data, closed by the byte 0xFF; a logical rule is a
// mode byte (0 and, 1 or), an invert byte, a varint count and its sub-rules. The reader checks every
// size against the data that is left and against fixed limits, so a damaged file is refused with a
// RuleSetError rather than read out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/proxy/ruleset/address_set.hpp"
#include "platform/proxy/ruleset/domain_matcher.hpp"

namespace proxy {

// The format version this build writes and the newest it reads.
inline constexpr uint8_t RuleSetVersionCurrent = 1;

// A rule whose predicates are lists. Its compiled parts are what lookups use; the text lists are kept
// for readers that show or translate rules.
struct DefaultRule {
  std::vector<std::string> domain;         // exact host names
  std::vector<std::string> domainSuffix;   // suffixes, with or without a leading "."
  std::vector<std::string> domainKeyword;  // substrings of the host name
  std::vector<std::string> domainRegex;    // regular expressions (carried, never evaluated here)
  std::vector<std::string> ipCidr;         // address prefixes as text
  std::optional<DomainMatcher> domainMatcher;
  std::optional<AddressSet> addressSet;
  bool invert = false;
};

struct Rule;

// Sub-rules combined with and/or.
struct LogicalRule {
  enum class Mode : uint8_t { And = 0, Or = 1 };
  Mode mode = Mode::And;
  bool invert = false;
  std::vector<Rule> rules;
};

struct Rule {
  std::variant<DefaultRule, LogicalRule> value;

  bool isDefault() const { return std::holds_alternative<DefaultRule>(value); }
  const DefaultRule& defaultRule() const { return std::get<DefaultRule>(value); }
  const LogicalRule& logicalRule() const { return std::get<LogicalRule>(value); }
};

struct RuleSet {
  uint8_t version = RuleSetVersionCurrent;  // the version the file was written in
  std::vector<Rule> rules;                  // in the current form, whatever the file's version
};

// Reads a whole file's bytes. Throws RuleSetError ("ruleset: ...") for anything it cannot read:
// a missing "SRS" magic, an unknown version, damaged or truncated compressed data, or rule data that
// breaks the format's rules or limits.
RuleSet readRuleSet(std::string_view data);

// Reads the file at `path`; file errors are thrown as std::system_error, format errors as above.
RuleSet readRuleSetFile(const std::string& path);

// The file bytes for `rules` in the current version.
std::string writeRuleSet(const std::vector<Rule>& rules);

}  // namespace proxy
