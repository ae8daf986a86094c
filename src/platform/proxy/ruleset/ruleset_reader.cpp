// Reads rule-set files. Every version this build knows is brought to the current rule form here, so
// callers see one shape of rule whatever the file's age.
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/zlib_codec.hpp"
#include "platform/proxy/ruleset/byte_io.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "platform/proxy/ruleset/ruleset_error.hpp"
#include "platform/proxy/ruleset/ruleset_items.hpp"

namespace proxy {
namespace {

// Limits far above any real rule set, there to bound what a damaged file can make the reader do. The
// counts are budgets for the whole file, so that nesting or many small lists cannot multiply them:
// decoded rules and list entries take far more memory than the few bytes that encode them.
constexpr size_t MaxRuleData = 16 << 20;
constexpr size_t MaxRules = 1 << 16;
constexpr size_t MaxListEntries = 1 << 21;
constexpr size_t MaxEntryLength = 64 << 10;
constexpr int MaxNesting = 16;

class RuleDecoder {
 public:
  explicit RuleDecoder(std::string_view body) : in_(body) {}

  std::vector<Rule> rules(int depth) {
    const size_t n = in_.count(rulesLeft_, 2);
    rulesLeft_ -= n;
    std::vector<Rule> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(rule(depth));
    return out;
  }

  bool atEnd() const { return in_.atEnd(); }

 private:
  Rule rule(int depth) {
    const uint8_t kind = in_.u8();
    if (kind == items::RuleDefault) return Rule{defaultRule()};
    if (kind == items::RuleLogical) return Rule{logicalRule(depth)};
    throw RuleSetError("unknown rule kind " + std::to_string(kind));
  }

  std::vector<std::string> list() {
    const size_t n = in_.count(entriesLeft_, 1);
    entriesLeft_ -= n;
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.emplace_back(in_.string(MaxEntryLength));
    return out;
  }

  bool flag() {
    const uint8_t v = in_.u8();
    if (v > 1) throw RuleSetError("invert flag is neither 0 nor 1");
    return v == 1;
  }

  DefaultRule defaultRule() {
    DefaultRule rule;
    std::set<uint8_t> seen;
    for (;;) {
      const uint8_t item = in_.u8();
      if (item == items::Final) return rule;
      if (!seen.insert(item).second) throw RuleSetError("rule item " + std::to_string(item) + " appears twice");
      switch (item) {
        case items::Domain: rule.domain = list(); break;
        case items::DomainSuffix: rule.domainSuffix = list(); break;
        case items::DomainKeyword: rule.domainKeyword = list(); break;
        case items::DomainRegex: rule.domainRegex = list(); break;
        case items::IpCidr: rule.ipCidr = list(); break;
        case items::DomainMatcher: rule.domainMatcher = DomainMatcher::decode(in_); break;
        case items::AddressSet: rule.addressSet = AddressSet::decode(in_); break;
        case items::Invert: rule.invert = flag(); break;
        default: throw RuleSetError("unknown rule item " + std::to_string(item));
      }
    }
  }

  LogicalRule logicalRule(int depth) {
    if (depth >= MaxNesting) throw RuleSetError("logical rules nested deeper than " + std::to_string(MaxNesting));
    LogicalRule rule;
    const uint8_t mode = in_.u8();
    if (mode > 1) throw RuleSetError("unknown logical mode " + std::to_string(mode));
    rule.mode = static_cast<LogicalRule::Mode>(mode);
    rule.invert = flag();
    rule.rules = rules(depth + 1);
    return rule;
  }

  ByteReader in_;
  size_t rulesLeft_ = MaxRules;
  size_t entriesLeft_ = MaxListEntries;
};

}  // namespace

RuleSet readRuleSet(std::string_view data) {
  if (data.size() < sizeof items::Magic || std::memcmp(data.data(), items::Magic, sizeof items::Magic) != 0) {
    throw RuleSetError("not a rule-set file (no SRS header)");
  }
  if (data.size() < sizeof items::Magic + 1) throw RuleSetError("truncated header");
  RuleSet set;
  set.version = static_cast<uint8_t>(data[sizeof items::Magic]);
  if (set.version != RuleSetVersionCurrent) {
    throw RuleSetError("unsupported format version " + std::to_string(set.version) + " (this build reads version " +
                       std::to_string(RuleSetVersionCurrent) + ")");
  }
  std::string body;
  try {
    body = base::inflateData(data.substr(sizeof items::Magic + 1), base::ZlibWrapper::Zlib, MaxRuleData);
  } catch (const base::InflateError& e) {
    if (e.kind() == base::InflateError::Kind::TooLarge) {
      throw RuleSetError("rule data larger than " + std::to_string(MaxRuleData) + " bytes");
    }
    throw RuleSetError(e.what());
  }
  RuleDecoder decoder(body);
  set.rules = decoder.rules(0);
  if (!decoder.atEnd()) throw RuleSetError("unexpected bytes after the last rule");
  return set;
}

RuleSet readRuleSetFile(const std::string& path) {
  // Compressed data is never much larger than what it inflates to, so a bigger file is refused unread.
  constexpr size_t maxFile = MaxRuleData + (1 << 20);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(maxFile)) {
    throw RuleSetError("file larger than " + std::to_string(maxFile) + " bytes");
  }
  return readRuleSet(base::readFile(path, maxFile));
}

}  // namespace proxy
