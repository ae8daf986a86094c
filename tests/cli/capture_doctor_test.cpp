// The device doctor's capture check in a namespace of the test's own, piece by piece: shown only while
// TUN capture is chosen and the daemon runs, and failing until the interface is up and both families'
// rule and default route of the capture table are in place.
#include <sys/wait.h>
#include <unistd.h>

#include "routing_fixture.hpp"
#include "support/device_namespace.hpp"

namespace {

using routingcli::RoutingState;

class CaptureDoctor : public RoutingState {
 protected:
  // The doctor run inside the namespace: its "capture" lines (with the hint line), or "" when it has none.
  std::string captureLines(const testsupport::DeviceNamespace& ns) {
    const auto r = ns.exec({"env", "-u", "SUDO_USER", "-u", "SUDO_UID", "-u", "SUDO_GID", "-u", "TARNWICK_CONTROL_URL",
                            "TARNWICK_STATE_DIR=" + state(), "TARNWICK_AGENT_SOCKET=/nonexistent/agent.sock",
                            TW_TARNWICK_BINARY, "doctor", "--device", "twcapdoc0"});
    EXPECT_EQ(r.status, 5) << "the tunnel interface is missing: " << r.err;
    const size_t at = r.out.find(" capture ");
    if (at == std::string::npos) return "";
    const size_t start = r.out.rfind('\n', at) + 1;
    const size_t next = r.out.find("\n", at) + 1;
    const size_t end = r.out.compare(next, 5, "     ") == 0 ? r.out.find('\n', next) + 1 : next;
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
  const std::string hint = "                      \u2192 the daemon sets up TUN capture within ~30s of `tarnwick network tun`; "
                           "recent errors are in " + state() + "/connect.log\n";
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
      {"rule add not fwmark 0x7477/0x7477 lookup 29815 priority 9100;route replace default dev tarnwick-tun table 29815",
       "ok   capture          tarnwick-tun is up, IPv4 and IPv6 traffic steered into it (table 29815)\n"},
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

  writeProfile(R"({"mode": "ROUTING_MODE_SMART", "takeover": "TAKEOVER_MODE_SYSTEM_PROXY"})");
  EXPECT_EQ(captureLines(ns), "") << "the system proxy captures nothing";

  for (int fd : {daemon.in, daemon.out, daemon.err}) ::close(fd);
  int status = 0;
  ::waitpid(daemon.pid, &status, 0);
}

}  // namespace
