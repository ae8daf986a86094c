// ruleset-compile: builds a rule-set file from plain lists, one entry per line.
//
//   ruleset-compile geosite OUT.srs LIST...   "full:NAME" is an exact host name, any other line a domain
//                                             suffix; the result is one rule with a compiled domain matcher
//   ruleset-compile geoip OUT.srs LIST...     address prefixes ("1.0.1.0/24", "240e::/18") or single
//                                             addresses; the result is one rule with a compiled address set
//
// Blank lines and lines starting with "#" are skipped. A malformed line stops the build with its file
// and line number, so a bad source never turns into a silently smaller rule set.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"

namespace {

struct Line {
  std::string where;  // "file:number"
  std::string text;
};

std::vector<Line> readLines(const std::vector<std::string>& paths) {
  std::vector<Line> lines;
  for (const auto& path : paths) {
    const std::string data = base::readFile(path);
    size_t number = 0;
    for (size_t start = 0; start < data.size();) {
      size_t end = data.find('\n', start);
      if (end == std::string::npos) end = data.size();
      std::string_view text(data.data() + start, end - start);
      ++number;
      start = end + 1;
      while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      if (text.empty() || text.front() == '#') continue;
      lines.push_back({path + ":" + std::to_string(number), std::string(text)});
    }
  }
  return lines;
}

// Lower-case letters, digits and hyphens in dot-separated labels of 1 to 63 characters.
bool isHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++label;
  }
  return true;
}

[[noreturn]] void badLine(const Line& line, const std::string& why) {
  throw std::runtime_error(line.where + ": " + why + ": \"" + line.text + "\"");
}

proxy::DefaultRule geositeRule(const std::vector<Line>& lines) {
  std::vector<std::string> exact, suffixes;
  for (const auto& line : lines) {
    const bool full = line.text.starts_with("full:");
    const std::string name = full ? line.text.substr(5) : line.text;
    if (!isHostName(name)) badLine(line, "not a lower-case host name");
    (full ? exact : suffixes).push_back(name);
  }
  proxy::DefaultRule rule;
  rule.domainMatcher = proxy::DomainMatcher::build(exact, suffixes);
  std::fprintf(stderr, "%zu exact names, %zu suffixes; %zu entries after dropping covered ones\n", exact.size(),
               suffixes.size(), rule.domainMatcher->size());
  return rule;
}

proxy::DefaultRule geoipRule(const std::vector<Line>& lines) {
  std::vector<base::IpPrefix> prefixes;
  for (const auto& line : lines) {
    try {
      if (line.text.find('/') != std::string::npos) {
        prefixes.push_back(base::parseIpPrefix(line.text));
      } else {
        const base::IpAddress a = base::parseIpAddress(line.text);
        prefixes.push_back({a, a.bitLength()});
      }
    } catch (const std::exception& e) {
      badLine(line, e.what());
    }
  }
  proxy::DefaultRule rule;
  rule.addressSet = proxy::AddressSet::fromPrefixes(prefixes);
  std::fprintf(stderr, "%zu prefixes; %zu IPv4 and %zu IPv6 ranges after merging\n", prefixes.size(),
               rule.addressSet->ranges4().size(), rule.addressSet->ranges6().size());
  return rule;
}

int usage() {
  std::fputs("usage: ruleset-compile geosite|geoip OUT.srs LIST...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string kind = argv[1];
  if (kind != "geosite" && kind != "geoip") return usage();
  const std::string out = argv[2];
  try {
    const auto lines = readLines(std::vector<std::string>(argv + 3, argv + argc));
    proxy::Rule rule{kind == "geosite" ? geositeRule(lines) : geoipRule(lines)};
    const std::string file = proxy::writeRuleSet({rule});
    const size_t slash = out.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : out.substr(0, slash);
    const std::string name = slash == std::string::npos ? out : out.substr(slash + 1);
    base::writeFileAtomic(dir, name, file, 0644);
    std::fprintf(stderr, "wrote %s (%zu bytes)\n", out.c_str(), file.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruleset-compile: %s\n", e.what());
    return 1;
  }
  return 0;
}
