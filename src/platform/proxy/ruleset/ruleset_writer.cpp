// Writes rule-set files in the current format version.
#include "platform/base/zlib_codec.hpp"
#include "platform/proxy/ruleset/byte_io.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "platform/proxy/ruleset/ruleset_items.hpp"

namespace proxy {
namespace {

// Serialises rules into an uncompressed body, then puts the file header before its compressed
// form. Item codes and field order must agree with what the reader's RuleDecoder expects. Empty
// lists are omitted, which the reader turns back into empty lists.
void writeList(ByteWriter& out, uint8_t item, const std::vector<std::string>& list) {
  if (list.empty()) return;
  out.u8(item);
  out.uvarint(list.size());
  for (const auto& s : list) out.string(s);
}

void writeRule(ByteWriter& out, const Rule& rule) {
  if (const auto* d = std::get_if<DefaultRule>(&rule.value)) {
    out.u8(items::RuleDefault);
    writeList(out, items::Domain, d->domain);
    writeList(out, items::DomainSuffix, d->domainSuffix);
    writeList(out, items::DomainKeyword, d->domainKeyword);
    writeList(out, items::DomainRegex, d->domainRegex);
    writeList(out, items::IpCidr, d->ipCidr);
    if (d->domainMatcher) {
      out.u8(items::DomainMatcher);
      d->domainMatcher->encode(out);
    }
    if (d->addressSet) {
      out.u8(items::AddressSet);
      d->addressSet->encode(out);
    }
    // A default rule without this item reads back as not inverted; a logical rule has a fixed
    // layout and carries its flag byte either way.
    if (d->invert) {
      out.u8(items::Invert);
      out.u8(1);
    }
    // Items have no count in front, so this byte is what tells the reader the rule has ended.
    out.u8(items::Final);
    return;
  }
  const auto& l = rule.logicalRule();
  out.u8(items::RuleLogical);
  out.u8(static_cast<uint8_t>(l.mode));
  out.u8(l.invert ? 1 : 0);
  out.uvarint(l.rules.size());
  for (const auto& sub : l.rules) writeRule(out, sub);
}

}  // namespace

std::string writeRuleSet(const std::vector<Rule>& rules) {
  ByteWriter body;
  body.uvarint(rules.size());
  for (const auto& rule : rules) writeRule(body, rule);
  std::string file(items::Magic, sizeof items::Magic);
  // Magic and version stay outside the compressed stream, so the reader can check them before
  // inflating anything.
  file.push_back(static_cast<char>(RuleSetVersionCurrent));
  file += base::deflateData(body.data(), base::ZlibWrapper::Zlib);
  return file;
}

}  // namespace proxy
