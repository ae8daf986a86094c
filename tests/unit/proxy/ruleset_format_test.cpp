// Rule-set files: every kind of rule survives writing and reading, other versions are refused with a
// clear error, and damaged or truncated files of any kind end in a RuleSetError, never in a crash or a
// read past the data (the sanitizer build runs these too).
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "platform/base/files.hpp"
#include "platform/base/zlib_codec.hpp"
#include "platform/proxy/ruleset/byte_io.hpp"
#include "platform/proxy/ruleset/ruleset.hpp"
#include "platform/proxy/ruleset/ruleset_error.hpp"
#include "support/process.hpp"

namespace {

using proxy::DefaultRule;
using proxy::LogicalRule;
using proxy::Rule;

std::vector<Rule> sampleRules() {
  DefaultRule lists;
  lists.domain = {"exact.example.org"};
  lists.domainSuffix = {".example.com", "cn"};
  lists.domainKeyword = {"tracker"};
  lists.domainRegex = {"^ads[0-9]+\\."};
  lists.ipCidr = {"10.0.0.0/8", "2001:db8::/32"};
  lists.invert = true;

  DefaultRule compiled;
  compiled.domainMatcher = proxy::DomainMatcher::build({"full.example.net"}, {"baidu.com"});
  compiled.addressSet = proxy::AddressSet::fromPrefixes({base::parseIpPrefix("114.112.0.0/14"), base::parseIpPrefix("240e::/18")});

  LogicalRule inner{LogicalRule::Mode::And, true, {Rule{DefaultRule{.domain = {"x.org"}}}}};
  LogicalRule outer{LogicalRule::Mode::Or, false, {Rule{compiled}, Rule{inner}}};
  return {Rule{lists}, Rule{compiled}, Rule{outer}};
}

// The bytes of a file whose compressed body is `body`, in version `version`.
std::string fileWithBody(const std::string& body, uint8_t version = 1) {
  return std::string("SRS") + static_cast<char>(version) + base::deflateData(body, base::ZlibWrapper::Zlib);
}

std::string errorOf(std::string_view data) {
  try {
    proxy::readRuleSet(data);
  } catch (const proxy::RuleSetError& e) {
    return e.what();
  }
  return "";
}

TEST(RuleSetFormat, EveryRuleKindRoundTrips) {
  const std::string file = proxy::writeRuleSet(sampleRules());
  ASSERT_EQ(file.substr(0, 4), std::string("SRS\x01"));
  const auto set = proxy::readRuleSet(file);
  EXPECT_EQ(set.version, 1);
  ASSERT_EQ(set.rules.size(), 3u);

  const auto& lists = set.rules[0].defaultRule();
  EXPECT_EQ(lists.domain, std::vector<std::string>{"exact.example.org"});
  EXPECT_EQ(lists.domainSuffix, (std::vector<std::string>{".example.com", "cn"}));
  EXPECT_EQ(lists.domainKeyword, std::vector<std::string>{"tracker"});
  EXPECT_EQ(lists.domainRegex, std::vector<std::string>{"^ads[0-9]+\\."});
  EXPECT_EQ(lists.ipCidr, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_TRUE(lists.invert);
  EXPECT_FALSE(lists.domainMatcher.has_value());
  EXPECT_FALSE(lists.addressSet.has_value());

  const auto& compiled = set.rules[1].defaultRule();
  ASSERT_TRUE(compiled.domainMatcher && compiled.addressSet);
  EXPECT_TRUE(compiled.domainMatcher->match("www.baidu.com"));
  EXPECT_TRUE(compiled.addressSet->contains(*base::tryParseIpAddress("114.114.114.114")));
  EXPECT_FALSE(compiled.invert);

  ASSERT_FALSE(set.rules[2].isDefault());
  const auto& outer = set.rules[2].logicalRule();
  EXPECT_EQ(outer.mode, LogicalRule::Mode::Or);
  ASSERT_EQ(outer.rules.size(), 2u);
  const auto& inner = outer.rules[1].logicalRule();
  EXPECT_EQ(inner.mode, LogicalRule::Mode::And);
  EXPECT_TRUE(inner.invert);
  EXPECT_EQ(inner.rules[0].defaultRule().domain, std::vector<std::string>{"x.org"});

  // The same rules always give the same bytes.
  EXPECT_EQ(proxy::writeRuleSet(sampleRules()), file);
}

TEST(RuleSetFormat, HeaderProblemsAreNamed) {
  const std::string good = proxy::writeRuleSet(sampleRules());
  std::string v2 = good;
  v2[3] = 2;
  EXPECT_EQ(errorOf(v2), "ruleset: unsupported format version 2 (this build reads version 1)");
  std::string v0 = good;
  v0[3] = 0;
  EXPECT_EQ(errorOf(v0), "ruleset: unsupported format version 0 (this build reads version 1)");
  EXPECT_EQ(errorOf("XYZ\x01"), "ruleset: not a rule-set file (no SRS header)");
  EXPECT_EQ(errorOf(""), "ruleset: not a rule-set file (no SRS header)");
  EXPECT_EQ(errorOf("SRS"), "ruleset: truncated header");
  EXPECT_EQ(errorOf(good.substr(0, good.size() - 1)), "ruleset: truncated compressed data");
  EXPECT_EQ(errorOf(good + "x"), "ruleset: unexpected bytes after the compressed data");
}

TEST(RuleSetFormat, EveryTruncationAndByteFlipOfAFileIsRefusedCleanly) {
  const std::string good = proxy::writeRuleSet(sampleRules());
  for (size_t n = 0; n < good.size(); ++n) EXPECT_NE(errorOf(good.substr(0, n)), "") << "length " << n;
  std::mt19937 random(7);
  for (size_t i = 4; i < good.size(); ++i) {
    std::string damaged = good;
    damaged[i] = static_cast<char>(damaged[i] ^ (1 + random() % 255));
    errorOf(damaged);  // refusing or reading are both fine; crashing or reading out of bounds are not
  }
}

// zlib's checksum catches damage to the compressed bytes, so the rule decoder is exercised directly
// with damaged bodies that are compressed correctly.
TEST(RuleSetFormat, EveryTruncationAndByteFlipOfTheRuleDataIsRefusedCleanly) {
  const std::string file = proxy::writeRuleSet(sampleRules());
  const std::string body = base::inflateData(std::string_view(file).substr(4), base::ZlibWrapper::Zlib, 1 << 20);
  EXPECT_EQ(errorOf(fileWithBody(body)), "");
  for (size_t n = 0; n < body.size(); ++n) {
    EXPECT_NE(errorOf(fileWithBody(body.substr(0, n))), "") << "length " << n;
  }
  std::mt19937 random(11);
  for (size_t i = 0; i < body.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      std::string damaged = body;
      damaged[i] = static_cast<char>(random());
      errorOf(fileWithBody(damaged));
    }
  }
  EXPECT_EQ(errorOf(fileWithBody(body + "x")), "ruleset: unexpected bytes after the last rule");
}

TEST(RuleSetFormat, SizesAreCheckedBeforeAnythingIsAllocated) {
  auto bodyOf = [](auto&& write) {
    proxy::ByteWriter w;
    write(w);
    return fileWithBody(w.data());
  };
  // A rule count far beyond the data that follows.
  EXPECT_EQ(errorOf(bodyOf([](auto& w) { w.uvarint(1000); })), "ruleset: truncated data");
  EXPECT_EQ(errorOf(bodyOf([](auto& w) { w.uvarint(uint64_t{1} << 40); })),
            "ruleset: count 1099511627776 exceeds the limit of 65536");
  // A list of a billion entries, and one string claiming four gigabytes.
  EXPECT_EQ(errorOf(bodyOf([](auto& w) {
              w.uvarint(1);
              w.u8(0);
              w.u8(1);
              w.uvarint(1000000000);
            })),
            "ruleset: count 1000000000 exceeds the limit of 2097152");
  EXPECT_EQ(errorOf(bodyOf([](auto& w) {
              w.uvarint(1);
              w.u8(0);
              w.u8(1);
              w.uvarint(1);
              w.uvarint(uint64_t{4} << 30);
            })),
            "ruleset: string of 4294967296 bytes exceeds the limit of 65536");
  // Eleven varint bytes, an unknown item, an item twice, deep nesting.
  EXPECT_EQ(errorOf(bodyOf([](auto& w) { w.bytes(std::string(10, '\xff') + '\x01'); })), "ruleset: varint overflows 64 bits");
  EXPECT_EQ(errorOf(bodyOf([](auto& w) {
              w.uvarint(1);
              w.u8(0);
              w.u8(42);
            })),
            "ruleset: unknown rule item 42");
  EXPECT_EQ(errorOf(bodyOf([](auto& w) {
              w.uvarint(1);
              w.u8(0);
              w.u8(8);
              w.u8(1);
              w.u8(8);
              w.u8(0);
            })),
            "ruleset: rule item 8 appears twice");
  EXPECT_EQ(errorOf(bodyOf([](auto& w) {
              w.uvarint(1);
              for (int i = 0; i < 40; ++i) {
                w.u8(1);
                w.u8(0);
                w.u8(0);
                w.uvarint(1);
              }
            })),
            "ruleset: logical rules nested deeper than 16");
  // The budgets hold for the whole file, not per list or per level.
  EXPECT_EQ(errorOf(bodyOf([](auto& w) {
              w.uvarint(40000);
              for (int i = 0; i < 40000; ++i) {
                w.u8(1);
                w.u8(0);
                w.u8(0);
                w.uvarint(1);
                w.u8(0);
                w.u8(0xFF);
              }
            })),
            "ruleset: count 1 exceeds the limit of 0");
  // A small file that inflates beyond the cap on rule data.
  EXPECT_EQ(errorOf(fileWithBody(std::string(17 << 20, '\0'))), "ruleset: rule data larger than 16777216 bytes");
}

TEST(RuleSetFormat, FilesAreReadFromDiskAndOversizedOnesRefusedUnread) {
  testsupport::TempDir tmp;
  const std::string good = tmp.path() + "/geosite-x.srs";
  base::writeFileInPlace(good, proxy::writeRuleSet(sampleRules()), 0644);
  EXPECT_EQ(proxy::readRuleSetFile(good).rules.size(), 3u);

  const std::string huge = tmp.path() + "/huge.srs";
  base::writeFileInPlace(huge, "SRS\x01", 0644);
  ASSERT_EQ(::truncate(huge.c_str(), 18 << 20), 0);
  try {
    proxy::readRuleSetFile(huge);
    ADD_FAILURE() << "read";
  } catch (const proxy::RuleSetError& e) {
    EXPECT_STREQ(e.what(), "ruleset: file larger than 17825792 bytes");
  }
  EXPECT_THROW(proxy::readRuleSetFile(tmp.path() + "/absent.srs"), std::system_error);
}

}  // namespace
