// The DNS-over-HTTPS stand-in as a process, spoken to by curl over real HTTPS: queries built here
// and POSTed or sent with GET, the HTTP answers to requests that are not DNS queries, and curl
// resolving names through it inside a network namespace made for the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dns_wire.hpp"
#include "platform/base/base64.hpp"
#include "support/device_namespace.hpp"
#include "support/lab_dns.hpp"

namespace labtest {
namespace {

using testsupport::LabDns;

struct CurlResult {
  int exit = -1;
  std::string status;  // the HTTP status, "000" when nothing came back
  std::string contentType;
  std::string body;
  std::string err;
};

// Binary mode and stream-buffer iterators keep zeros and whitespace as they are. A file that
// cannot be opened gives an empty string, so a transfer that wrote no body reads as an empty one.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server is static and lives as long as the suite, while dir_ belongs to one test, since gtest
// makes a new fixture object for each.
class DnsProcessTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three spellings of web.test must end up as one name with two IPv4 addresses and one IPv6
    // address. The TTL given here is the 120 that the answers are checked for.
    server_ = std::make_unique<LabDns>(testsupport::LabDnsOptions{
        .answers = {"web.test=192.0.2.1", "Web.Test=192.0.2.2", "web.test.=2001:db8::1", "v4only.test=192.0.2.9"},
        .ttl = "120"});
  }
  static void TearDownTestSuite() { server_.reset(); }

  // curl with the lab's CA (unless told otherwise); `body`, when given, is sent with --data-binary.
  CurlResult curl(std::vector<std::string> args, const std::string& target, const std::string* body = nullptr,
                  bool trustLab = true) const {
    const std::string out = dir_.path() + "/answer";
    // The body goes to a file and only the -w line to standard output, so the two cannot mix. -sS
    // hides the progress meter but keeps error messages.
    std::vector<std::string> full{"-sS", "-o", out, "-w", "%{http_code} %{content_type}"};
    if (trustLab) full.insert(full.end(), {"--cacert", server_->caFile()});
    // The "@" makes curl read the data from the file, --data-binary sends it unchanged, and giving
    // data makes the request a POST unless -X says otherwise.
    if (body) full.insert(full.end(), {"--data-binary", "@" + dir_.write("query", *body)});
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(target);
    testsupport::ProcessOptions options;
    // An inherited CA or proxy setting could change whom curl trusts or where it connects, and the
    // results would then depend on the machine.
    options.unsetEnv = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const auto run = testsupport::runProcess("curl", full, options);
    CurlResult result{.exit = run.status, .err = run.err};
    std::istringstream written(run.out);
    // Splits at whitespace: "200 application/dns-message" fills both fields, and an answer without
    // a content type leaves the second one empty.
    written >> result.status >> result.contentType;
    result.body = readAll(out);
    // The path is the same for every call in a test, so a file left here could be read as the body
    // of a later transfer that wrote none.
    std::remove(out.c_str());
    return result;
  }

  CurlResult post(const std::string& query, const std::string& contentType = "application/dns-message") const {
    return curl({"-H", "Content-Type: " + contentType}, server_->url(), &query);
  }

  static std::unique_ptr<LabDns> server_;
  testsupport::TempDir dir_;
};

std::unique_ptr<LabDns> DnsProcessTest::server_;

TEST_F(DnsProcessTest, AnswersQueriesPostedAndSentWithGet) {
  // Zeros after it, so that a pointer misread as a label's length would still find a name.
  const std::string loop = wireHeader(9, 0x0100, 1) + std::string("\xC0\x0C\x00\x01\x00\x01", 6) + std::string(256, '\0');
  const std::string full = wireQuery(8, "web.test", QueryA);
  // DNS failures travel inside a successful HTTP exchange: the cases with rcode 1 or 3 must come
  // with status 200 too.
  const struct {
    std::string what;
    std::string query;
    int rcode;
    std::vector<std::string> addresses;
  } cases[] = {
      {"A with two addresses", wireQuery(1, "web.test", QueryA), 0, {"192.0.2.1", "192.0.2.2"}},
      {"AAAA", wireQuery(2, "web.test", QueryAaaa), 0, {"2001:db8::1"}},
      {"names without regard to case", wireQuery(3, "WEB.tEsT", QueryA), 0, {"192.0.2.1", "192.0.2.2"}},
      {"NODATA", wireQuery(4, "v4only.test", QueryAaaa), 0, {}},
      {"another type", wireQuery(5, "web.test", QueryHttps), 0, {}},
      {"NXDOMAIN", wireQuery(6, "missing.test", QueryA), 3, {}},
      {"a truncated question", full.substr(0, full.size() - 2), 1, {}},
      {"a compression pointer loop", loop, 1, {}},
  };
  for (const auto& c : cases) {
    for (const bool viaGet : {false, true}) {
      SCOPED_TRACE(c.what + (viaGet ? " via GET" : " via POST"));
      // GET carries the message as unpadded URL-safe base64. The unrelated ct parameter in front
      // makes sure that dns is found when it is not the first parameter.
      const CurlResult result =
          viaGet ? curl({}, server_->url() + "?ct=x&dns=" + base::base64Encode(c.query, base::Base64::UrlUnpadded))
                 : post(c.query);
      ASSERT_EQ(result.exit, 0) << result.err;
      EXPECT_EQ(result.status, "200");
      EXPECT_EQ(result.contentType, "application/dns-message");
      const DnsAnswer answer = readAnswer(result.body);
      // The ID is the first two bytes, high byte first. The IDs here are 1 to 9, so a signed char
      // does no harm: bytes 0 and 3 give 3.
      EXPECT_EQ(answer.id, static_cast<std::uint16_t>((c.query[0] << 8) | c.query[1]));
      EXPECT_EQ(answer.rcode, c.rcode);
      EXPECT_EQ(answer.addresses, c.addresses);
      EXPECT_EQ(answer.ttls, std::vector<std::uint32_t>(c.addresses.size(), 120));
    }
  }
}

TEST_F(DnsProcessTest, RequestsThatAreNotDnsQueriesGetHttpErrors) {
  const std::string query = wireQuery(1, "web.test", QueryA);
  // The header's 12 bytes, 10 for the name and 4 for type and class make 26; 26 % 3 is 2, which
  // gives one '='.
  ASSERT_NE(query.size() % 3, 0u);  // so that its padded base64 ends in '='
  // Exactly 65,536 bytes, the query followed by zeros, is still answered; the single byte added
  // below tips it over to 413.
  const std::string largest = query + std::string(64 * 1024 - query.size(), '\0');
  const std::string tooLarge = largest + '\0';
  // One byte short of a header, the message cannot be answered in DNS terms, so the refusal has to
  // be an HTTP status.
  const std::string header = query.substr(0, 11);
  // A target starting with '/' replaces the URL's path, and any other is appended to the URL. A
  // null body makes the request a GET. "Content-Type:" with nothing after it makes curl leave out
  // the header it would otherwise add for posted data.
  const struct {
    std::string what;
    std::vector<std::string> args;
    std::string target;
    const std::string* body;
    std::string status;
  } cases[] = {
      {"another path", {"-H", "Content-Type: application/dns-message"}, "/resolve", &query, "404"},
      {"PUT", {"-X", "PUT", "-H", "Content-Type: application/dns-message"}, "", &query, "405"},
      {"another content type", {"-H", "Content-Type: application/octet-stream"}, "", &query, "415"},
      {"no content type", {"-H", "Content-Type:"}, "", &query, "415"},
      {"GET without the dns parameter", {}, "?name=web.test", nullptr, "400"},
      {"GET with padded base64", {}, "?dns=" + base::base64Encode(query), nullptr, "400"},
      {"less than a DNS header", {"-H", "Content-Type: application/dns-message"}, "", &header, "400"},
      {"a body of 64 KiB", {"-H", "Content-Type: application/dns-message"}, "", &largest, "200"},
      {"a body over 64 KiB", {"-H", "Content-Type: application/dns-message"}, "", &tooLarge, "413"},
  };
  const std::string base = server_->url().substr(0, server_->url().rfind('/'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = c.target.starts_with('/') ? base + c.target : server_->url() + c.target;
    // The exit status is left unchecked, because curl exits with 0 on HTTP errors unless told to
    // fail. A transfer without any answer shows up as status "000", which no case expects.
    const CurlResult result = curl(c.args, target, c.body);
    EXPECT_EQ(result.status, c.status) << result.err;
  }
}

TEST_F(DnsProcessTest, IsTrustedThroughTheLabsCaOnly) {
  const std::string query = wireQuery(1, "web.test", QueryA);
  // Without --cacert, and with the CA variables unset, curl falls back on its default roots, so
  // the handshake must fail before any HTTP is exchanged.
  const CurlResult result = curl({"-H", "Content-Type: application/dns-message"}, server_->url(), &query, false);
  EXPECT_EQ(result.exit, 60) << result.err;  // the peer's certificate cannot be verified
}

TEST(DnsProcessCommandLine, RefusesWrongCommandLines) {
  const testsupport::TempDir dir;
  // The two --ttl cases sit just outside both ends of the range: -1 is below 0, and 2147483648 is
  // one above the largest value.
  const struct {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"dns"}, "dns wants serve"},
      {{"dns", "serve"}, "needs --data DIR"},
      {{"dns", "serve", "--data", dir.path(), "--answer", "web.test"}, "--answer wants NAME=ADDRESS"},
      {{"dns", "serve", "--data", dir.path(), "--answer", "web.test=web"}, "--answer not an IP address"},
      {{"dns", "serve", "--data", dir.path(), "--ttl", "-1"}, "--ttl must be an integer from 0 to 2147483647"},
      {{"dns", "serve", "--data", dir.path(), "--ttl", "2147483648"}, "--ttl must be an integer"},
      {{"dns", "serve", "--data", dir.path(), "--listen", "192.0.2.1:443"}, "only a loopback address"},
      {{"dns", "serve", "--data", dir.path(), "--port", "53"}, "unknown argument \"--port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complaint);
    const auto run = testsupport::runProcess(TW_LAB_BINARY, c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.complaint), std::string::npos) << run.err;
  }
}

// curl's own resolver asks the stand-in, inside a namespace with nothing but loopback, so that no
// lookup or connection can leave the machine whatever happens.
TEST(DnsProcessNamespace, CurlResolvesNamesThroughIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  const testsupport::DeviceNamespace ns;
  // The server has to run in the same namespace as curl, since each network namespace has a
  // loopback interface of its own.
  const LabDns server({.answers = {"Site.TEST=127.0.0.1"}, .netns = ns.name()});
  // Takes what lies between the last ':' and the last '/'. For a URL ending in ":8443/dns-query"
  // the positions are five apart, and the length of 5 - 1 = 4 gives "8443".
  const std::string port = server.url().substr(server.url().rfind(':') + 1, server.url().rfind('/') - server.url().rfind(':') - 1);
  // The name resolves to the server itself, so the main transfer reaches it and gets 400 for a GET
  // without the dns parameter; that status proves the lookup worked. Exit status 6 is curl's
  // "could not resolve host": no connection is made, so the remote address is empty and the output
  // starts with a space.
  const struct {
    std::string what;
    std::string host;
    bool trustLab;
    int exit;
    std::string written;
  } cases[] = {
      {"a known name", "site.test", true, 0, "127.0.0.1 400"},
      {"an unknown name", "missing.test", true, 6, " 000"},
      {"a resolver whose CA is not trusted", "site.test", false, 6, " 000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The main transfer skips verification (the name is not in the server's certificate); the
    // lookups do not.
    std::vector<std::string> args{"curl", "-sS", "-k", "--doh-url", server.url(), "-o", "/dev/null", "-w",
                                  "%{remote_ip} %{http_code}"};
    if (c.trustLab) args.insert(args.end(), {"--cacert", server.caFile()});
    args.push_back("https://" + c.host + ":" + port + "/dns-query");
    const auto run = ns.exec(args);
    EXPECT_EQ(run.status, c.exit) << run.err;
    EXPECT_EQ(run.out, c.written);
  }
}

}  // namespace
}  // namespace labtest
