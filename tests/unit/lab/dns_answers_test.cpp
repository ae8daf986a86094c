// The DNS stand-in's answer table in this process: entries it refuses, and the answer to each kind
// of question (addresses of the asked family, NODATA, NXDOMAIN, other types and classes).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dns/answers.hpp"
#include "dns_wire.hpp"

namespace labtest {
namespace {

using lab::dns::AnswerTable;

// Puts wire-form queries to an AnswerTable directly, with no process or socket in between.
// wireQuery builds each query, and ask passes it to the table and has readAnswer take the reply
// apart, so the tests compare decoded fields rather than bytes. ask turns a missing answer into an
// exception, which ends the test; the one check that expects no answer calls table.answer itself.
// Each test fills a table of its own, so entries do not carry over.
DnsAnswer ask(const AnswerTable& table, const std::string& query, std::uint32_t ttl = 300) {
  const auto answer = table.answer(query, ttl);
  if (!answer) throw std::runtime_error("no DNS answer");
  return readAnswer(*answer);
}

TEST(DnsAnswers, RefusesEntriesThatAreNotANameAndAnAddress) {
  const struct {
    std::string entry;
    std::string complaint;
  } cases[] = {
      {"web.test", "wants NAME=ADDRESS"},
      {"=192.0.2.1", "not a domain name"},
      {".=192.0.2.1", "not a domain name"},
      {"a..test=192.0.2.1", "not a domain name"},
      {std::string(64, 'a') + ".test=192.0.2.1", "not a domain name"},
      {"web.test=", "not an IP address"},
      {"web.test=192.0.2.256", "not an IP address"},
      {"web.test=2001:db8::1::2", "not an IP address"},
      {"web.test=localhost", "not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A new table for each case holds nothing but what this entry might leave, so the lookup after
    // the catch must give rcode 3, NXDOMAIN.
    AnswerTable table;
    try {
      table.add(c.entry);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& err) {
      EXPECT_NE(std::string(err.what()).find(c.complaint), std::string::npos) << err.what();
    }
    // Nothing of a refused entry stays behind.
    EXPECT_EQ(ask(table, wireQuery(1, "web.test", QueryA)).rcode, 3);
  }
}

TEST(DnsAnswers, HoldsABoundedNumberOfAddressesPerName) {
  AnswerTable table;
  for (int i = 0; i < 16; ++i) table.add("many.test=192.0.2." + std::to_string(i));
  // The suffix is read as hexadecimal digits, so it runs ::1 to ::9, then ::10 to ::16: sixteen
  // different addresses. Upper case and the trailing dot must still land on the name used above.
  for (int i = 0; i < 16; ++i) table.add("MANY.test.=2001:db8::" + std::to_string(i + 1));
  table.add("many.test=192.0.2.0");  // already there: not one more
  // The name now holds 16 IPv4 and 16 IPv6 addresses, and one more new address is refused.
  EXPECT_THROW(table.add("many.test=198.51.100.1"), std::invalid_argument);
  EXPECT_EQ(ask(table, wireQuery(1, "many.test", QueryA)).addresses.size(), 16u);
  EXPECT_EQ(ask(table, wireQuery(1, "many.test", QueryAaaa)).addresses.size(), 16u);
}

TEST(DnsAnswers, AnswersEachKindOfQuestion) {
  AnswerTable table;
  for (const char* entry : {"web.test=192.0.2.1", "web.test=192.0.2.2", "WEB.Test.=2001:db8::1", "v4only.test=192.0.2.9",
                            "v6only.test=2001:db8::6"}) {
    table.add(entry);
  }
  const struct {
    std::string name;
    std::uint16_t type;
    std::uint16_t klass;
    int rcode;
    std::vector<std::string> addresses;
  } cases[] = {
      {"web.test", QueryA, ClassIn, 0, {"192.0.2.1", "192.0.2.2"}},
      {"wEb.TEST", QueryAaaa, ClassIn, 0, {"2001:db8::1"}},
      {"v4only.test", QueryAaaa, ClassIn, 0, {}},
      {"v6only.test", QueryA, ClassIn, 0, {}},
      {"web.test", QueryTxt, ClassIn, 0, {}},
      {"web.test", QueryHttps, ClassIn, 0, {}},
      {"missing.test", QueryA, ClassIn, 3, {}},
      {"www.web.test", QueryA, ClassIn, 3, {}},
      {"test", QueryA, ClassIn, 3, {}},
      {"", QueryA, ClassIn, 3, {}},
      {"web.test", QueryA, ClassChaos, 5, {}},
  };
  // Raised before each query, so the first case uses 101 and no two cases share an ID.
  std::uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " type " + std::to_string(c.type) + " class " + std::to_string(c.klass));
    const DnsAnswer answer = ask(table, wireQuery(++id, c.name, c.type, c.klass), 300);
    EXPECT_EQ(answer.id, id);
    EXPECT_TRUE(answer.response);
    EXPECT_TRUE(answer.recursionDesired);
    EXPECT_TRUE(answer.recursionAvailable);
    EXPECT_EQ(answer.rcode, c.rcode);
    EXPECT_EQ(answer.questions, 1);
    EXPECT_EQ(answer.questionName, c.name);  // as asked, not as the table spells it
    EXPECT_EQ(answer.questionType, c.type);
    EXPECT_EQ(answer.questionClass, c.klass);
    EXPECT_EQ(answer.addresses, c.addresses);
    EXPECT_EQ(answer.recordTypes, std::vector<std::uint16_t>(c.addresses.size(), c.type));
    EXPECT_EQ(answer.ttls, std::vector<std::uint32_t>(c.addresses.size(), 300));
  }
}

TEST(DnsAnswers, AnswersMalformedQueriesWithFormErrAndNothingForLessThanAHeader) {
  AnswerTable table;
  table.add("web.test=192.0.2.1");
  const std::string query = wireQuery(42, "web.test", QueryA);
  // Three bytes less leaves the name whole and one byte of the type. The header is intact, so its
  // ID can be echoed.
  const DnsAnswer truncated = ask(table, query.substr(0, query.size() - 3));
  EXPECT_EQ(truncated.id, 42);
  EXPECT_EQ(truncated.rcode, 1);
  EXPECT_TRUE(truncated.addresses.empty());
  EXPECT_FALSE(table.answer(query.substr(0, 11), 300).has_value());
}

}  // namespace
}  // namespace labtest
