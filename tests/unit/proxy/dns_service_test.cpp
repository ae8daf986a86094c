// The DNS service and its DNS-over-HTTPS client against the lab's DNS-over-HTTPS server, a real process
// spoken to over real HTTPS on loopback: names routed to it answered from its table, to the fake-IP pool
// answered with fake addresses that name them back (across a restart too), answers kept for their TTL,
// queries at once, and SERVFAIL when the server cannot be reached or trusted, or its certificate does
// not name its address (a server of openssl's own with a CA of the test's).
#include "platform/proxy/dns/dns_service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/proxy/dns/dns_message.hpp"
#include "platform/proxy/dns/doh_client.hpp"
#include "support/lab_dns.hpp"
#include "support/process.hpp"

namespace proxy {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;

// "127.0.0.1:PORT" of "https://127.0.0.1:PORT/dns-query".
std::string hostPort(const std::string& url) {
  const std::string rest = url.substr(url.find("//") + 2);
  // With no '/' after the port, find gives npos and substr keeps all of the rest.
  return rest.substr(0, rest.find('/'));
}

// Names under fake.test go to the fake-IP pool and every other name falls to `final`, the server
// given. `server` is spliced into the JSON unescaped, so it must hold no quote or backslash. The
// parser refuses a document without outbounds, hence the direct one.
std::shared_ptr<const EngineOptions> document(const std::string& server) {
  return parseEngineOptions(R"({"dns": {"servers": [
      {"type": "https", "tag": "dns-direct", "server": ")" + server + R"(", "detour": "direct"},
      {"type": "fakeip", "tag": "dns-fakeip", "inet4_range": "198.18.0.0/15"}],
    "rules": [{"domain_suffix": ["fake.test"], "server": "dns-fakeip"}], "final": "dns-direct"},
    "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 7890}],
    "outbounds": [{"type": "direct", "tag": "direct"}], "route": {"rules": []}})");
}

// The result is dereferenced unchecked, so `name` must be one that buildDnsQuery can encode. The
// test that needs an odd name spells out its bytes by hand.
Bytes query(uint16_t id, const std::string& name, uint16_t type) { return *buildDnsQuery(id, name, type); }

// Runs every exchange to its end on `io`.
std::vector<Bytes> askAll(asio::io_context& io, DnsService& service, const std::vector<Bytes>& queries,
                          DnsTransport transport = DnsTransport::Datagram) {
  // Sized before anything runs: each handler keeps a reference to `out` and its own `i`, so
  // replies land in the order of the queries whatever order they finish in.
  std::vector<Bytes> out(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Only queues the coroutine. Nothing is asked until io.run(), so the queries are all in flight
    // together.
    asio::co_spawn(io, service.answer(queries[i], transport), [&out, i](std::exception_ptr e, Bytes reply) {
      // Thrown from a handler, the exception leaves io.run() and fails the test, where an empty
      // reply would look like a dropped query.
      if (e) std::rethrow_exception(e);
      out[i] = std::move(reply);
    });
  }
  // A loop that has run out of work stays stopped, and run() would return at once. Restarting it
  // lets one test ask several times on the same loop.
  io.restart();
  // Returns when no work is left on the loop, which includes timers the service has started there
  // and not just the queries.
  io.run();
  return out;
}

Bytes ask(asio::io_context& io, DnsService& service, const Bytes& q, DnsTransport transport = DnsTransport::Datagram) {
  // The one-element list lives until the end of this full expression, so it outlasts the run
  // inside askAll.
  return askAll(io, service, {q}, transport)[0];
}

// The parts of a reply that the tests compare. ttls[i] belongs to addresses[i], and the addresses
// are text so that a failure prints readably.
struct Read {
  uint16_t id = 0;
  DnsRcode rcode = DnsRcode::NoError;
  std::vector<std::string> addresses;
  std::vector<uint32_t> ttls;
};

Read read(const Bytes& reply, uint16_t type) {
  Read r;
  const auto parsed = parseDnsReply(reply, type);
  // EXPECT and an early return, since ASSERT can only be used in a function returning void. The
  // failure is on record, and the caller goes on with a default Read (id 0, NoError, no
  // addresses).
  EXPECT_TRUE(parsed);
  if (!parsed) return r;
  // The id is the first two bytes of the message, high byte first: 0x01 0x2C gives 300.
  r.id = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
  r.rcode = parsed->rcode;
  for (const auto& a : parsed->addresses) {
    r.addresses.push_back(a.address.toString());
    r.ttls.push_back(a.ttl);
  }
  return r;
}

class DnsServiceTest : public testing::Test {
 protected:
  // One server process serves the whole suite. A test that has to stop its server starts another
  // of its own.
  static void SetUpTestSuite() {
    std::vector<std::string> answers{"web.test=192.0.2.1", "web.test=192.0.2.2", "web.test=2001:db8::1", "v4only.test=192.0.2.9"};
    // The number is decimal text read as hexadecimal, so 10 becomes ::10. The 32 addresses are
    // distinct all the same.
    for (int i = 1; i <= 32; ++i) answers.push_back("big.test=2001:db8::" + std::to_string(i));
    server_ = std::make_unique<testsupport::LabDns>(testsupport::LabDnsOptions{.answers = answers, .ttl = "120"});
  }
  static void TearDownTestSuite() { server_.reset(); }

  // OpenSSL takes its default CA file from this variable. It is set anew for each test, as some
  // point it at another CA or unset it, and it has to be in place before the service connects.
  void SetUp() override { ::setenv("SSL_CERT_FILE", server_->caFile().c_str(), 1); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  // The options and the router are passed on by reference, so the fixture holds them. A second
  // call replaces both, so the service made before must be gone by then, as it is in the tests
  // that call this in a loop or twice.
  std::unique_ptr<DnsService> service(const std::string& server, const std::string& poolFile = "",
                                      std::chrono::milliseconds saveDelay = std::chrono::seconds(2)) {
    options_ = document(server);
    router_ = std::make_unique<Router>(Router::build(*options_));
    return std::make_unique<DnsService>(io_, *options_, *router_,
                                        DnsServiceSettings{.poolFile = poolFile,
                                                           .saveDelay = saveDelay,
                                                           .warn = [this](std::string_view line) { warnings_.emplace_back(line); }});
  }

  static std::unique_ptr<testsupport::LabDns> server_;
  // The services are locals of the test bodies, so they are destroyed before this loop and the
  // members they were given.
  asio::io_context io_;
  std::shared_ptr<const EngineOptions> options_;
  std::unique_ptr<Router> router_;
  std::vector<std::string> warnings_;
};

std::unique_ptr<testsupport::LabDns> DnsServiceTest::server_;

TEST_F(DnsServiceTest, DohClientExchangesMessagesOverHttps) {
  const std::string at = hostPort(server_->url());
  // The client is used bare here, without the service's rules, kept answers or pool, so a failure
  // in this test points at the HTTPS exchange itself.
  DohClient client(io_, {base::parseIpAddress("127.0.0.1"), static_cast<uint16_t>(std::stoi(at.substr(at.find(':') + 1)))}, 0);
  Bytes reply;
  asio::co_spawn(io_, client.exchange(query(0, "web.test", DnsTypeA)), [&](std::exception_ptr e, Bytes r) {
    if (e) std::rethrow_exception(e);
    reply = std::move(r);
  });
  io_.run();
  const Read r = read(reply, DnsTypeA);
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST_F(DnsServiceTest, AnswersFromTheServerAndThePool) {
  auto dns = service(hostPort(server_->url()));
  // The first row asks in mixed case for a name the server holds in lower case. Types 15 and 16
  // are MX and TXT, which carry no addresses, so only the response code and the empty list can be
  // checked.
  const struct {
    const char* what;
    std::string name;
    uint16_t type;
    DnsRcode rcode;
    std::vector<std::string> addresses;  // "fake": one address of the pool
  } cases[] = {
      {"A from the server", "Web.Test", DnsTypeA, DnsRcode::NoError, {"192.0.2.1", "192.0.2.2"}},
      {"AAAA from the server", "web.test", DnsTypeAaaa, DnsRcode::NoError, {"2001:db8::1"}},
      {"NODATA from the server", "v4only.test", DnsTypeAaaa, DnsRcode::NoError, {}},
      {"NXDOMAIN from the server", "nowhere.test", DnsTypeA, DnsRcode::NxDomain, {}},
      {"another type passed to the server", "web.test", 15, DnsRcode::NoError, {}},
      {"A from the pool", "www.fake.test", DnsTypeA, DnsRcode::NoError, {"fake"}},
      {"AAAA of a fake name: NODATA", "www.fake.test", DnsTypeAaaa, DnsRcode::NoError, {}},
      {"another type of a fake name: NODATA", "www.fake.test", 16, DnsRcode::NoError, {}},
  };
  // Raised before each query, so the rows use 101 to 108 and a reply with another row's id is
  // noticed.
  uint16_t id = 100;
  for (const auto& c : cases) {
    const Read r = read(ask(io_, *dns, query(++id, c.name, c.type)), c.type);
    EXPECT_EQ(r.id, id) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    if (c.addresses == std::vector<std::string>{"fake"}) {
      // Fatal, because addresses[0] is read in the next lines.
      ASSERT_EQ(r.addresses.size(), 1u) << c.what;
      EXPECT_TRUE(base::parseIpPrefix("198.18.0.0/15").contains(base::parseIpAddress(r.addresses[0]))) << r.addresses[0];
      // A fake answer carries a TTL of one second, against the 120 the server gives its own.
      EXPECT_EQ(r.ttls, std::vector<uint32_t>{1}) << c.what;
      // The way back: the pool must give the name for the address it has just handed out.
      EXPECT_EQ(dns->nameOf(base::parseIpAddress(r.addresses[0])), c.name) << c.what;
    } else {
      EXPECT_EQ(r.addresses, c.addresses) << c.what;
    }
  }
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(warnings_.empty()) << warnings_.front();
  // An address the server answered with is outside the pool's range and names nothing, though
  // web.test was just resolved to it.
  EXPECT_EQ(dns->nameOf(base::parseIpAddress("192.0.2.1")), std::nullopt);
}

TEST_F(DnsServiceTest, RefusesOrDropsWhatItDoesNotServe) {
  auto dns = service(hostPort(server_->url()));
  Bytes status = query(7, "web.test", DnsTypeA);
  // The opcode is the four bits 0x78 of the third byte, so opcode 2 is 2 << 3 = 0x10.
  status[2] |= 0x10;  // opcode 2, STATUS
  Bytes chaos = query(8, "web.test", DnsTypeA);
  // The question ends the message and its class is the last two bytes, so this changes the low
  // byte from 1 (IN) to 3.
  chaos.back() = 3;  // class CH
  // A header with id 9, one question and no records, then one label of three bytes, "a b", the
  // root, type A and class IN. The space makes it no host name although the message is well
  // formed.
  const Bytes odd{0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', ' ', 'b', 0, 0, 1, 0, 1};
  for (const auto& q : {status, chaos, odd}) {
    const Read r = read(ask(io_, *dns, q), DnsTypeA);
    // These are whole queries that are not served, so the sender is told so under its own id.
    EXPECT_EQ(r.rcode, DnsRcode::Refused);
    EXPECT_EQ(r.id, static_cast<uint16_t>(q[0] << 8 | q[1]));
  }
  Bytes response = query(9, "web.test", DnsTypeA);
  // The top bit of the third byte marks a message as a response.
  response[2] |= 0x80;
  // An empty result means nothing is sent back. That goes for messages shorter than the 12-byte
  // header and for responses, which are not questions to answer.
  for (const Bytes& q : {Bytes{}, Bytes{1, 2, 3}, response}) EXPECT_TRUE(ask(io_, *dns, q).empty());
}

// 32 AAAA records make a response of 538 bytes: too long for a datagram to a program that announces
// nothing, which is told to ask over TCP instead.
TEST_F(DnsServiceTest, ResponsesTooLongForADatagramAreTruncated) {
  auto dns = service(hostPort(server_->url()));
  Bytes edns = query(4, "big.test", DnsTypeAaaa);
  // The low byte of the count of additional records, which announces the record appended next.
  edns[11] = 1;
  // Eleven bytes of an OPT record: the root name, type 41, the size in the class field (0x04D0 =
  // 1232), four bytes of TTL and an empty data length.
  for (const uint8_t b : {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}) edns.push_back(b);  // EDNS, 1232 bytes
  const struct {
    const char* what;
    Bytes query;
    DnsTransport transport;
    bool truncated;
  } cases[] = {
      {"a datagram without EDNS", query(3, "big.test", DnsTypeAaaa), DnsTransport::Datagram, true},
      {"a datagram with EDNS", edns, DnsTransport::Datagram, false},
      {"a stream", query(5, "big.test", DnsTypeAaaa), DnsTransport::Stream, false},
  };
  for (const auto& c : cases) {
    const Bytes reply = ask(io_, *dns, c.query, c.transport);
    const Read r = read(reply, DnsTypeAaaa);
    EXPECT_EQ(r.id, static_cast<uint16_t>(c.query[0] << 8 | c.query[1])) << c.what;
    // Bit 0x02 of the third byte is the truncation flag.
    EXPECT_EQ((reply.at(2) & 0x02) != 0, c.truncated) << c.what;
    // A truncated reply carries no addresses at all, not the first few that would fit.
    EXPECT_EQ(r.addresses.size(), c.truncated ? 0u : 32u) << c.what;
    if (c.transport == DnsTransport::Datagram) {
      // With names compressed, each AAAA record takes 28 bytes, so the header, the question and 32
      // records come to 12 + 14 + 896 = 922: over the 512 allowed without EDNS and under the 1232
      // announced.
      EXPECT_LE(reply.size(), c.truncated ? 512u : 1232u) << c.what;
    }
  }
}

TEST_F(DnsServiceTest, ManyQueriesAtOnceShareTheConnections) {
  auto dns = service(hostPort(server_->url()));
  std::vector<Bytes> queries;
  // Three times as many queries as there may be connections, so they cannot each have one. The
  // name alternates and every third query asks for AAAA, which makes four different questions in a
  // pattern that repeats every six.
  for (uint16_t i = 0; i < 3 * DohClient::MaxConnections; ++i) {
    queries.push_back(query(i, i % 2 ? "web.test" : "v4only.test", i % 3 ? DnsTypeA : DnsTypeAaaa));
  }
  const auto replies = askAll(io_, *dns, queries);
  for (uint16_t i = 0; i < queries.size(); ++i) {
    const uint16_t type = i % 3 ? DnsTypeA : DnsTypeAaaa;
    const Read r = read(replies[i], type);
    // The id is the index, so a reply handed to the wrong query shows here even when both asked
    // the same question.
    EXPECT_EQ(r.id, i);
    EXPECT_EQ(r.rcode, DnsRcode::NoError) << i;
    // Works out the expected answer from `i` by the same rule that made the query: 0 is AAAA of
    // v4only.test and gets nothing, 3 is AAAA of web.test and gets 2001:db8::1.
    const std::vector<std::string> expected = i % 2 ? (type == DnsTypeA ? std::vector<std::string>{"192.0.2.1", "192.0.2.2"}
                                                                        : std::vector<std::string>{"2001:db8::1"})
                                                    : (type == DnsTypeA ? std::vector<std::string>{"192.0.2.9"}
                                                                        : std::vector<std::string>{});
    EXPECT_EQ(r.addresses, expected) << i;
  }
}

TEST_F(DnsServiceTest, KeepsAnswersForTheirTtl) {
  // A server of this test's own, since it is stopped halfway and the suite's must keep running. It
  // has its own CA too.
  auto own = std::make_unique<testsupport::LabDns>(testsupport::LabDnsOptions{.answers = {"kept.test=192.0.2.7"}, .ttl = "300"});
  ::setenv("SSL_CERT_FILE", own->caFile().c_str(), 1);
  auto dns = service(hostPort(own->url()));
  EXPECT_EQ(read(ask(io_, *dns, query(1, "kept.test", DnsTypeA)), DnsTypeA).addresses, std::vector<std::string>{"192.0.2.7"});
  own.reset();  // the server is gone: only what was kept can answer
  const Read kept = read(ask(io_, *dns, query(2, "kept.test", DnsTypeA)), DnsTypeA);
  EXPECT_EQ(kept.addresses, std::vector<std::string>{"192.0.2.7"});
  ASSERT_EQ(kept.ttls.size(), 1u);
  // The TTL of a kept answer may have counted down from 300 but must not have reached 0.
  EXPECT_LE(kept.ttls[0], 300u);
  EXPECT_GE(kept.ttls[0], 1u);
  // Checked before the last query, which has to reach for the stopped server.
  EXPECT_TRUE(warnings_.empty());
  // Only the A answer was kept. AAAA of the same name is another question and needs the server.
  EXPECT_EQ(read(ask(io_, *dns, query(3, "kept.test", DnsTypeAaaa)), DnsTypeAaaa).rcode, DnsRcode::ServFail);
}

TEST_F(DnsServiceTest, ServerFailuresAnswerServfail) {
  // A loopback port nobody listens on: bound, then closed.
  asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Read while the acceptor is open, because a closed one has no endpoint to give.
  const std::string closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  struct Case {
    const char* what;
    std::string server;
    bool trustLab;
    std::string warning;
  };
  // The case that unsets the CA file comes last. Nothing sets the variable again within the loop,
  // so a trusting case added after it would run without the lab's CA.
  for (const Case& c : {Case{"nobody listening", closed, true, "connect"},
                       Case{"a certificate not trusted", hostPort(server_->url()), false, "TLS handshake"}}) {
    if (!c.trustLab) ::unsetenv("SSL_CERT_FILE");
    warnings_.clear();
    auto dns = service(c.server);
    const Read r = read(ask(io_, *dns, query(5, "web.test", DnsTypeA)), DnsTypeA);
    EXPECT_EQ(r.rcode, DnsRcode::ServFail) << c.what;
    EXPECT_EQ(r.id, 5) << c.what;
    // One failed query gives exactly one warning. The check is fatal because warnings_[0] is read
    // next.
    ASSERT_EQ(warnings_.size(), 1u) << c.what;
    // Both cases answer SERVFAIL, so only the warning tells at which step the exchange failed.
    EXPECT_NE(warnings_[0].find(c.warning), std::string::npos) << warnings_[0];
  }
}

// A CA of the test's own and a server certificate for `address` signed by it, made with openssl.
struct TestCertificate {
  explicit TestCertificate(const std::string& address) {
    const auto run = [](std::vector<std::string> args) {
      // A failing openssl throws with its subcommand and its stderr, so the test stops here and
      // not later at a missing file.
      const auto r = testsupport::runProcess("openssl", args);
      if (r.status != 0) throw std::runtime_error("openssl " + args[0] + ": " + r.err);
    };
    const std::string d = dir.path() + "/";
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "ca.key",
         "-out", d + "ca.pem", "-days", "1", "-subj", "/CN=test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "server.key", "-out",
         d + "server.csr", "-subj", "/CN=server"});
    // The address goes into the subjectAltName through a file, because `x509 -req` is given its
    // extensions there. The subject, /CN=server, names no address.
    dir.write("ext.cnf", "subjectAltName=IP:" + address + "\n");
    run({"x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key", "-CAcreateserial", "-out",
         d + "server.pem", "-days", "1", "-extfile", d + "ext.cnf"});
  }
  // Removes the keys and certificates when it goes, so the object must outlive the server that
  // uses them.
  testsupport::TempDir dir;
};

// The certificate must name the address dialled: one for another address fails the handshake, while one
// for the address passes it and the query is sent (the test server, not speaking DNS, never answers it).
TEST_F(DnsServiceTest, CertificateMustNameTheServersAddress) {
  const struct {
    std::string named;
    std::string failure;
  } cases[] = {{"192.0.2.1", "TLS handshake: certificate verify failed"}, {"127.0.0.1", "reading the reply: timed out"}};
  for (const auto& c : cases) {
    const TestCertificate cert(c.named);
    // Port 0 lets the system pick a free port, which is then closed again for openssl to listen
    // on.
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string at = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    testsupport::Background server("/usr/bin/openssl", {"s_server", "-accept", at, "-cert", cert.dir.path() + "/server.pem",
                                                        "-key", cert.dir.path() + "/server.key", "-www"},
                                   {.stderrPath = cert.dir.path() + "/server.log"});
    // Waits until the server says it is accepting. A query sent sooner could fail at the connect
    // and give another warning.
    ASSERT_TRUE(server.waitForLine("ACCEPT", std::chrono::seconds(20)));
    ::setenv("SSL_CERT_FILE", (cert.dir.path() + "/ca.pem").c_str(), 1);
    warnings_.clear();
    auto dns = service(at);
    EXPECT_EQ(read(ask(io_, *dns, query(6, "web.test", DnsTypeA)), DnsTypeA).rcode, DnsRcode::ServFail) << c.named;
    ASSERT_EQ(warnings_.size(), 1u) << c.named;
    // SERVFAIL comes in both cases, so the text is what proves that the second one got past the
    // handshake and on to waiting for a reply.
    EXPECT_NE(warnings_[0].find(c.failure), std::string::npos) << warnings_[0];
  }
}

TEST_F(DnsServiceTest, FakeAddressesOutliveARestart) {
  testsupport::TempDir dir;
  const std::string pool = dir.path() + "/fakeip.pool";
  std::string address;
  {
    // The loop runs until the delayed write is done: the file is there before the service goes.
    auto dns = service(hostPort(server_->url()), pool, std::chrono::milliseconds(10));
    address = read(ask(io_, *dns, query(1, "a.fake.test", DnsTypeA)), DnsTypeA).addresses.at(0);
    // The leading blank and the line end make this match a whole name at the end of its line.
    EXPECT_NE(base::readFile(pool).find(" a.fake.test\n"), std::string::npos);
    // Made after the last delayed write, b is written as the service goes.
    asio::co_spawn(io_, dns->answer(query(2, "b.fake.test", DnsTypeA)), asio::detached);
    io_.restart();
    // Runs a single handler, enough for the pool to give b its address, and returns without
    // waiting for the delayed write.
    io_.run_one();
  }
  EXPECT_NE(base::readFile(pool).find(" b.fake.test\n"), std::string::npos);
  auto dns = service(hostPort(server_->url()), pool);
  // Asked before any query to the new service, so the name can only have come from the file.
  EXPECT_EQ(dns->nameOf(base::parseIpAddress(address)), "a.fake.test");
  EXPECT_EQ(read(ask(io_, *dns, query(3, "a.fake.test", DnsTypeA)), DnsTypeA).addresses, std::vector<std::string>{address});
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace proxy
