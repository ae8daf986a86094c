// Feeds the rule-set reader whatever a file on disk might hold. An input that starts with "SRS" is read
// as a whole file; any other input is taken as the rule data inside the compressed stream and wrapped
// into a valid file first, since zlib's checksum would otherwise stop nearly every mutation before the
// rule decoder sees it. Rules that read back are queried, so the matchers built from them run too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/zlib_codec.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "platform/proxy/ruleset/ruleset_error.hpp"

namespace {

void query(const proxy::Rule& rule) {
  if (!rule.isDefault()) {
    for (const auto& sub : rule.logicalRule().rules) query(sub);
    return;
  }
  const auto& d = rule.defaultRule();
  if (d.domainMatcher) {
    for (const char* name : {"", "cn", "www.baidu.com", "a.b.c.d.e.f.example.org", "..", "x."}) d.domainMatcher->match(name);
    for (const auto& e : d.domainMatcher->entries()) d.domainMatcher->match("sub." + e.name);
  }
  if (d.addressSet) {
    for (const char* a : {"0.0.0.0", "114.114.114.114", "255.255.255.255", "::", "240e::1", "ffff::ffff"}) {
      d.addressSet->contains(*base::tryParseIpAddress(a));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string file;
  if (input.starts_with("SRS")) {
    file = input;
  } else {
    file = std::string("SRS\x01", 4) + base::deflateData(input, base::ZlibWrapper::Zlib);
  }
  try {
    for (const auto& rule : proxy::readRuleSet(file).rules) query(rule);
  } catch (const proxy::RuleSetError&) {
    // Refusing a damaged file is the expected outcome; anything else escaping is a finding.
  }
  return 0;
}
