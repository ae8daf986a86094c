// The device doctor's capture checks in a namespace of the test's own, piece by piece: shown only while
// TUN capture is chosen and the daemon runs, the capture check failing until the interface is up and
// both families' rule and default route of the capture table are in place, and only then the DNS check,
// which fails when nothing answers its query and otherwise reads the answer a stand-in DNS server gives.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "platform/proxy/dns/dns_message.hpp"
#include "routing_fixture.hpp"
#include "support/device_namespace.hpp"

namespace {

using routingcli::RoutingState;

// A stand-in DNS server on 172.19.0.2:53 inside a namespace (the address must be there): answers each
// query with what `respond` makes of it, until it goes.
class DnsStandIn {
 public:
  using Respond = std::function<std::vector<uint8_t>(const proxy::DnsQuery&)>;

  DnsStandIn(const std::string& ns, Respond respond) : respond_(std::move(respond)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, ns, &ready] { serve(ns, ready); });
    const std::string failure = started.get();
    if (!failure.empty()) {
      thread_.join();
      throw std::runtime_error(failure);
    }
  }
  ~DnsStandIn() {
    stop_ = true;
    thread_.join();
  }
  DnsStandIn(const DnsStandIn&) = delete;
  DnsStandIn& operator=(const DnsStandIn&) = delete;

 private:
  // On its own thread, which alone enters the namespace.
  void serve(const std::string& ns, std::promise<std::string>& ready) {
    const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) return ready.set_value("cannot enter namespace " + ns);
    ::close(nsFd);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(0xAC130002);  // 172.19.0.2
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return ready.set_value("cannot bind 172.19.0.2:53 in " + ns);
    }
    ready.set_value("");
    std::vector<uint8_t> buffer(proxy::MaxDnsMessage);
    while (!stop_) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n <= 0) continue;
      const auto query = proxy::parseDnsQuery(std::span(buffer.data(), static_cast<std::size_t>(n)));
      if (!query) continue;
      const std::vector<uint8_t> response = respond_(*query);
      ::sendto(fd, response.data(), response.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromSize);
    }
    ::close(fd);
  }

  Respond respond_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CaptureDoctor : public RoutingState {
 protected:
  // The doctor run inside the namespace: its "capture" and "capture dns" lines (each with its hint
  // line), or "" when it has none.
  std::string captureLines(const testsupport::DeviceNamespace& ns) {
    const auto r = ns.exec({"env", "-u", "SUDO_USER", "-u", "SUDO_UID", "-u", "SUDO_GID", "-u", "TARNWICK_CONTROL_URL",
                            "TARNWICK_STATE_DIR=" + state(), "TARNWICK_AGENT_SOCKET=/nonexistent/agent.sock",
                            TW_TARNWICK_BINARY, "doctor", "--device", "twcapdoc0"});
    EXPECT_EQ(r.status, 5) << "the tunnel interface is missing: " << r.err;
    const size_t at = r.out.find(" capture ");
    if (at == std::string::npos) return "";
    size_t end = r.out.rfind('\n', at) + 1;
    const size_t start = end;
    // The check lines whose name starts with "capture", and the hint lines after them.
    while (end < r.out.size() && (r.out.compare(end + 5, 7, "capture") == 0 || r.out.compare(end, 5, "     ") == 0)) {
      end = r.out.find('\n', end) + 1;
    }
    return r.out.substr(start, end - start);
  }

  void ip(const testsupport::DeviceNamespace& ns, const std::string& command) {
    std::vector<std::string> args{"ip"};
    for (size_t from = 0; from < command.size();) {
      const size_t space = std::min(command.find(' ', from), command.size());
      args.push_back(command.substr(from, space - from));
      from = space + 1;
    }
    const auto r = ns.exec(args);
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
  }
};

TEST_F(CaptureDoctor, ChecksTheInterfaceRulesAndRoutesOfTunCapture) {
  if (const std::string missing = testsupport::DeviceNamespace::missingPrerequisite(); !missing.empty()) GTEST_SKIP() << missing;
  testsupport::DeviceNamespace ns;
  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_TUN"})");
  EXPECT_EQ(captureLines(ns), "") << "no daemon runs, so nothing captures";

  const testsupport::PipedChild daemon = testsupport::spawnPiped(
      TW_TARNWICK_BINARY, {"secrets", "set", "WAITING"}, {{"TARNWICK_AGENT_SOCKET", "/nonexistent/agent.sock"}}, {});
  base::writeFileInPlace(state() + "/wg.pid", std::to_string(daemon.pid) + "\n", 0600);
  const std::string arrow = "                      \u2192 ";
  const std::string logHint = "recent errors are in " + state() + "/connect.log\n";
  const std::string hint = arrow + "the daemon sets up TUN capture within ~30s of `tarnwick network tun`; " + logHint;
  const std::string captureOk = "ok   capture          tarnwick-tun is up, IPv4 and IPv6 traffic steered into it (table 29815)\n";
  struct Step {
    const char* setup;  // `ip` commands, separated by ';'
    std::string lines;
  };
  const Step steps[] = {
      {"", "FAIL capture          interface tarnwick-tun does not exist\n" + hint},
      {"tuntap add dev tarnwick-tun mode tun", "FAIL capture          interface tarnwick-tun is down\n" + hint},
      {"link set tarnwick-tun up",
       "FAIL capture          tarnwick-tun is up but traffic is not steered into it: no IPv4 rule to table 29815, no IPv4 "
       "default route through tarnwick-tun in table 29815, no IPv6 rule to table 29815, no IPv6 default route through "
       "tarnwick-tun in table 29815\n" + hint},
      // A rule without the mark, or a default route elsewhere, is not the capture's.
      {"rule add lookup 29815 priority 9100;-6 rule add not fwmark 0x7477/0x7477 lookup 29815 priority 9100;"
       "tuntap add dev twcapother mode tun;link set twcapother up;route add default dev twcapother table 29815;"
       "-6 route add default dev tarnwick-tun table 29815",
       "FAIL capture          tarnwick-tun is up but traffic is not steered into it: no IPv4 rule to table 29815, no IPv4 "
       "default route through tarnwick-tun in table 29815\n" + hint},
      // Steered into an interface that nobody reads: the DNS query is lost.
      {"rule add not fwmark 0x7477/0x7477 lookup 29815 priority 9100;route replace default dev tarnwick-tun table 29815",
       captureOk + "FAIL capture dns      no answer to a DNS query sent to 172.19.0.2:53\n" + arrow +
           "the engine answers DNS to every captured address itself; " + logHint},
  };
  for (const auto& step : steps) {
    const std::string setup = step.setup;
    for (size_t from = 0; from < setup.size();) {
      const size_t end = std::min(setup.find(';', from), setup.size());
      ip(ns, setup.substr(from, end - from));
      from = end + 1;
    }
    EXPECT_EQ(captureLines(ns), step.lines) << step.setup;
  }

  // A stand-in takes the engine's place at the address the query goes to.
  ip(ns, "addr add 172.19.0.2/32 dev lo");
  const std::vector<proxy::DnsAddressRecord> loopback{{base::parseIpAddress("127.0.0.1"), 60}};
  const auto answering = [](proxy::DnsRcode rcode, std::vector<proxy::DnsAddressRecord> records = {}) -> DnsStandIn::Respond {
    return [rcode, records](const proxy::DnsQuery& q) { return proxy::buildDnsResponse(q, rcode, records); };
  };
  const std::string servfailHint = arrow + "direct lookups go to the server TARNWICK_DOH_SERVER names (default 1.1.1.1), "
                                   "as the daemon was started; its certificate must be trusted (SSL_CERT_FILE); " + logHint;
  struct Answer {
    const char* what;
    DnsStandIn::Respond respond;
    std::string lines;
  };
  const Answer answers[] = {
      {"an address", answering(proxy::DnsRcode::NoError, loopback),
       "ok   capture dns      a name asked of 172.19.0.2:53 is answered through DNS over HTTPS\n"},
      {"NXDOMAIN", answering(proxy::DnsRcode::NxDomain),
       "ok   capture dns      a name asked of 172.19.0.2:53 is answered through DNS over HTTPS\n"},
      {"SERVFAIL", answering(proxy::DnsRcode::ServFail),
       "FAIL capture dns      the DNS-over-HTTPS server did not answer a name asked of 172.19.0.2:53\n" + servfailHint},
      {"REFUSED", answering(proxy::DnsRcode::Refused),
       "FAIL capture dns      a name asked of 172.19.0.2:53 got DNS response code 5\n" + arrow + logHint},
      // An answer to another query is no answer to this one.
      {"another ID",
       [](const proxy::DnsQuery& q) {
         auto response = proxy::buildDnsResponse(q, proxy::DnsRcode::NoError);
         response[1] ^= 1;
         return response;
       },
       "FAIL capture dns      no answer to a DNS query sent to 172.19.0.2:53\n" + arrow +
           "the engine answers DNS to every captured address itself; " + logHint},
  };
  for (const auto& answer : answers) {
    std::string asked, lines;
    {
      const DnsStandIn server(ns.name(), [&](const proxy::DnsQuery& q) {
        asked = q.name + (q.type == proxy::DnsTypeA ? " A" : " other type");
        return answer.respond(q);
      });
      lines = captureLines(ns);
    }
    EXPECT_EQ(lines, captureOk + answer.lines) << answer.what;
    EXPECT_TRUE(asked.starts_with("tarnwick-doctor-") && asked.ends_with(".localhost A")) << asked;
  }

  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_SYSTEM_PROXY"})");
  EXPECT_EQ(captureLines(ns), "") << "the system proxy captures nothing";

  for (int fd : {daemon.in, daemon.out, daemon.err}) ::close(fd);
  int status = 0;
  ::waitpid(daemon.pid, &status, 0);
}

}  // namespace
