// The compiled domain matcher: exact names against suffixes, label boundaries, dropped redundant
// entries, and the encoding's order check.
#include <gtest/gtest.h>

#include "platform/proxy/ruleset/domain_matcher.hpp"
#include "platform/proxy/ruleset/ruleset_error.hpp"

namespace {

using proxy::DomainMatcher;

TEST(DomainMatcher, MatchesExactNamesAndSuffixesAtLabelBoundaries) {
  // The first list holds exact names and the second suffixes. A suffix may be written with a
  // leading dot, and ".cn" then covers "cn" itself as well.
  const auto m = DomainMatcher::build({"exact.example.net", "qq.com"}, {"baidu.com", ".cn", "xn--fiqs8s"});
  struct Row {
    const char* name;
    bool match;
  };
  // A suffix matches only whole labels, so "xcn" and "notbaidu.com" fail. Names are compared as
  // given: "BAIDU.COM" does not match, so callers must lower the case first.
  const Row rows[] = {
      {"baidu.com", true},          {"www.baidu.com", true},   {"a.b.c.baidu.com", true}, {"notbaidu.com", false},
      {"baidu.com.evil.org", false}, {"aidu.com", false},       {"com", false},            {"gov.cn", true},
      {"cn", true},                  {"xcn", false},            {"exact.example.net", true},
      {"www.exact.example.net", false}, {"example.net", false}, {"qq.com", true},          {"www.qq.com", false},
      {"", false},                   {".", false},                  {"xn--fiqs8s", true},
      {"BAIDU.COM", false},
  };
  for (const auto& row : rows) EXPECT_EQ(m.match(row.name), row.match) << row.name;
  // A matcher built from nothing matches nothing.
  EXPECT_FALSE(DomainMatcher().match("baidu.com"));
}

TEST(DomainMatcher, LeavesOutEntriesABroaderSuffixCovers) {
  const auto m = DomainMatcher::build({"a.baidu.com", "qq.com", "x.y"}, {"baidu.com", "img.baidu.com", "qq.com", "y.x"});
  using E = DomainMatcher::Entry;
  // baidu.com swallows a.baidu.com and img.baidu.com, and qq.com, given in both lists, stays once
  // as a suffix. The entries are sorted by the name as written, x.y before y.x.
  EXPECT_EQ(m.entries(), (std::vector<E>{{"baidu.com", DomainMatcher::KindSuffix},
                                         {"qq.com", DomainMatcher::KindSuffix},
                                         {"x.y", DomainMatcher::KindExact},
                                         {"y.x", DomainMatcher::KindSuffix}}));
}

TEST(DomainMatcher, EncodingRoundTripsAndRefusesDamage) {
  const auto m = DomainMatcher::build({"full.example.org"}, {"baidu.com", "cn"});
  proxy::ByteWriter w;
  m.encode(w);
  proxy::ByteReader r(w.data());
  const auto back = DomainMatcher::decode(r);
  // Decoding must use up exactly what was encoded, as other data may follow in the same reader.
  EXPECT_TRUE(r.atEnd());
  EXPECT_EQ(back.entries(), m.entries());
  EXPECT_TRUE(back.match("www.baidu.com"));
  EXPECT_FALSE(back.match("www.full.example.org"));

  // Writes the encoding by hand, a count and then a kind byte and a name for each entry, to get
  // sequences that build does not produce.
  auto decode = [](std::initializer_list<std::pair<uint8_t, const char*>> entries) {
    proxy::ByteWriter out;
    out.uvarint(entries.size());
    for (const auto& [kinds, name] : entries) {
      out.u8(kinds);
      out.string(name);
    }
    proxy::ByteReader in(out.data());
    return DomainMatcher::decode(in);
  };
  EXPECT_NO_THROW(decode({{1, "a.com"}, {2, "b.com"}}));
  // Names must rise strictly, so a swapped pair and a repeated name are both refused.
  EXPECT_THROW(decode({{2, "b.com"}, {1, "a.com"}}), proxy::RuleSetError);
  EXPECT_THROW(decode({{2, "a.com"}, {2, "a.com"}}), proxy::RuleSetError);
  EXPECT_THROW(decode({{4, "a.com"}}), proxy::RuleSetError);
  EXPECT_THROW(decode({{1, ""}}), proxy::RuleSetError);
  // The temporary string lives until decode returns, so the pointer stays valid.
  EXPECT_THROW(decode({{1, std::string(256, 'a').c_str()}}), proxy::RuleSetError);
}

}  // namespace
