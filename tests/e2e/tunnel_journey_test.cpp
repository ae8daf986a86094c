// The device journey against the lab: connect brings the tunnel up (an interoperability run with the
// worker host's wireguard-go), the daemon follows the configuration, rotates a dead endpoint, survives
// the control plane going away, and leaves nothing behind when it stops or is killed; nothing it
// printed or logged on the way holds a token or a private key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "device_world.hpp"
#include "netns.hpp"
#include "platform/base/files.hpp"
#include "tarnwick/tunnel/applier.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::DeviceWorld;
using e2e::firstWorker;

class TunnelJourney : public e2e::DeviceWorldTest {};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void waitGone(int pid) {
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
}

// The tunnel daemons that work in `stateDir`, by their command lines.
std::vector<int> daemonsOf(const std::string& stateDir) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = base::readFile(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (testsupport::processAlive(std::stoi(name)) && cmdline.find(" connect --foreground ") != std::string::npos &&
        cmdline.find(" " + stateDir + " ") != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Connects started at the same moment take turns: each replaces the daemon before it, and one daemon
// is left, the one on record, which disconnect stops.
TEST_F(TunnelJourney, ConnectsAtOnceLeaveOneDaemon) {
  DeviceWorld world;
  const std::string dev = world.device();
  world.login("together@example.test");
  for (int round = 0; round < 2; ++round) {
    std::vector<int> statuses(4, -1);
    std::vector<std::thread> connects;
    for (int& status : statuses) {
      connects.emplace_back([&] { status = world.tarnwick({"connect", "--device", dev}, 120s).status; });
    }
    for (auto& connect : connects) connect.join();
    EXPECT_THAT(statuses, testing::Each(0)) << world.log();
    EXPECT_THAT(daemonsOf(world.stateDir()), testing::ElementsAre(world.daemonPid())) << "round " << round;
  }
  const int last = world.daemonPid();
  const auto off = world.tarnwick({"disconnect", "--device", dev});
  EXPECT_EQ(off.out, "disconnected: tunnel daemon stopped\n") << off.err;
  EXPECT_FALSE(testsupport::processAlive(last)) << "disconnect returned before the daemon was gone";
  EXPECT_THAT(daemonsOf(world.stateDir()), testing::IsEmpty());
  EXPECT_NE(world.inside({"ip", "link", "show", dev}).status, 0);
}

TEST_F(TunnelJourney, ConnectFollowReplaceDisconnect) {
  DeviceWorld world;
  const std::string dev = world.device();
  world.login("journey@example.test");

  // Planted links are refused and nothing is written through them.
  testsupport::TempDir victim;
  base::writeFileInPlace(victim.path() + "/target", "untouched", 0644);
  ASSERT_EQ(::symlink((victim.path() + "/target").c_str(), (world.stateDir() + "/connect.log").c_str()), 0);
  const auto refused = world.tarnwick({"connect", "--device", dev});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("connect.log"), std::string::npos) << refused.err;
  // The steps before the background start ran: the worker exists and the device is registered.
  EXPECT_NE(refused.out.find("setting up your worker (first connect)"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("registering this device \u2026\n"), std::string::npos) << refused.out;
  EXPECT_EQ(base::readFile(victim.path() + "/target"), "untouched");
  ASSERT_EQ(::unlink((world.stateDir() + "/connect.log").c_str()), 0);

  const auto started = std::chrono::steady_clock::now();
  const auto connect = world.tarnwick({"connect", "--device", dev});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  EXPECT_NE(connect.out.find("tunnel is resident in the background (pid "), std::string::npos);
  EXPECT_TRUE(std::regex_search(connect.out, std::regex("connected as journey@example.test: 10\\.77\\.0\\.\\d+/32 \\(config v\\d+, 1 peers\\)\n"
                                                        "  wk-\\S+ +ssh -i " + world.stateDir() + "/id_ed25519 tarnwick@10\\.77\\.0\\.\\d+\n")))
      << connect.out;

  const auto status = world.tarnwick({"status"});
  const auto [workerId, workerIp] = firstWorker(status.out);
  ASSERT_FALSE(workerIp.empty()) << status.out;
  ASSERT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();
  const auto firstReply = std::chrono::steady_clock::now() - started;
  RecordProperty("connect_to_first_ping_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(firstReply).count()));
  std::cout << "connect to first ping reply: " << std::chrono::duration_cast<std::chrono::milliseconds>(firstReply).count()
            << " ms\n";
  EXPECT_NE(status.out.find("tunnel     running"), std::string::npos) << status.out;

  // Our UAPI socket answers the wg tool; the worker's web server answers through the tunnel.
  const auto show = e2e::must("wg", {"show", dev});
  EXPECT_NE(show.out.find("latest handshake"), std::string::npos) << show.out;
  const auto web = world.inside({"curl", "-sS", "--max-time", "10", "http://" + workerIp + "/"});
  EXPECT_EQ(web.out, "hello from " + workerId + "\n") << web.err;

  const auto doctor = world.tarnwick({"doctor", "--device", dev});
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("ok   peer             " + workerIp + " replies through the tunnel"), std::string::npos) << doctor.out;

  // A firewall in the device namespace eats the replies: the doctor tells it from a dead worker.
  e2e::must("ip", {"netns", "exec", world.ns(), "nft", "add", "table", "inet", "twtest"});
  e2e::must("ip", {"netns", "exec", world.ns(), "nft", "add chain inet twtest input { type filter hook input priority 0 ; }"});
  e2e::must("ip", {"netns", "exec", world.ns(), "nft", "add", "rule", "inet", "twtest", "input", "iifname", dev, "icmp",
                   "type", "echo-reply", "drop"});
  const auto eaten = world.tarnwick({"doctor", "--device", dev});
  EXPECT_EQ(eaten.status, 5);
  EXPECT_NE(eaten.out.find("FAIL peer             replies from " + workerIp + " reach " + dev +
                           " but are dropped before this machine's network stack"),
            std::string::npos)
      << eaten.out;
  e2e::must("ip", {"netns", "exec", world.ns(), "nft", "delete", "table", "inet", "twtest"});

  // A second worker joins: the daemon converges within a poll or two.
  world.admin({"add-worker", "journey@example.test"});
  EXPECT_TRUE(world.waitForLog("peers=2", 30s)) << world.log();
  const std::string peers = e2e::must("wg", {"show", dev, "peers"}).out;
  EXPECT_EQ(std::count(peers.begin(), peers.end(), '\n'), 2) << peers;

  // The control plane fails every call: the tunnel stays; updates resume when it is back.
  world.fault(R"({"procedure": "GetNetworkConfig", "mode": "error", "code": "unavailable", "message": "down for maintenance"})");
  EXPECT_TRUE(world.waitForLog("fetch config: ", 10s)) << world.log();
  EXPECT_TRUE(world.waitForLog("(keeping current tunnel)", 10s)) << world.log();
  EXPECT_TRUE(world.pingUntil(workerIp, 5s));
  world.fault(R"({"procedure": "*", "mode": "off"})");
  const auto workersBefore = world.log().size();
  world.admin({"add-worker", "journey@example.test"});
  EXPECT_TRUE(world.waitForLog("peers=3", 30s)) << world.log().substr(workersBefore);

  // A second connect replaces the daemon.
  const int first = world.daemonPid();
  const auto again = world.tarnwick({"connect", "--device", dev});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("replacing the running tunnel daemon\n"), std::string::npos) << again.out;
  waitGone(first);
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_NE(world.daemonPid(), first);
  EXPECT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();

  // disconnect: SIGTERM, the interface, the pid file and the socket go.
  const int second = world.daemonPid();
  const auto off = world.tarnwick({"disconnect", "--device", dev});
  EXPECT_EQ(off.out, "disconnected: tunnel daemon stopped\n") << off.err;
  waitGone(second);
  EXPECT_NE(world.inside({"ip", "link", "show", dev}).status, 0);
  EXPECT_FALSE(exists(world.stateDir() + "/wg.pid"));
  EXPECT_FALSE(exists("/var/run/wireguard/" + dev + ".sock"));
  EXPECT_NE(world.log().find("shutting down: removing tunnel"), std::string::npos);

  // SIGKILL leaves a stale pid file that status, doctor, disconnect and connect all handle.
  ASSERT_EQ(world.tarnwick({"connect", "--device", dev}).status, 0) << world.log();
  const int killed = world.daemonPid();
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  waitGone(killed);
  EXPECT_NE(world.tarnwick({"status"}).out.find("tunnel     not running"), std::string::npos);
  EXPECT_NE(world.tarnwick({"doctor", "--device", dev}).out.find("the tunnel daemon died without cleaning up"),
            std::string::npos);
  EXPECT_EQ(world.tarnwick({"connect", "--device", dev}).status, 0) << world.log();
  EXPECT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();

  // Through all of it, no token or private key was printed or logged.
  EXPECT_THAT(world.leaks(), testing::IsEmpty());
}

TEST_F(TunnelJourney, ADeadFirstEndpointRotatesToTheNext) {
  e2e::DeviceWorldOptions options;
  options.deadEndpointFirst = true;
  options.staleMs = 4000;
  DeviceWorld world(options);
  world.login("rotate@example.test");
  const auto connect = world.tarnwick({"connect", "--device", world.device()});
  ASSERT_EQ(connect.status, 0) << connect.out << connect.err << world.log();
  const auto [workerId, workerIp] = firstWorker(world.tarnwick({"status"}).out);
  ASSERT_FALSE(workerIp.empty());
  EXPECT_TRUE(world.waitForLog("peer " + workerId + " silent for 4s: rotating endpoint to ", 20s)) << world.log();
  EXPECT_TRUE(world.pingUntil(workerIp, 20s)) << world.log();
  std::cout << "rotation timeline:\n" << world.log();
  EXPECT_THAT(world.leaks(), testing::IsEmpty());
}

TEST_F(TunnelJourney, ApplierFailuresCarryTheirMessages) {
  DeviceWorld world;
  e2e::inNamespace(world.ns(), [&] {
    try {
      tunnel::resolveEndpoint("worker.invalid:51820");
      ADD_FAILURE() << "an unresolvable name resolved";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("lookup worker.invalid: ", 0), 0u) << e.what();
    }
    tunnel::WGConfig cfg;
    cfg.Interface.PrivateKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
    cfg.Interface.Address = base::parseIpPrefix("10.99.0.2/32");
    tunnel::WGPeer peer;
    peer.NodeRef = "wk-x";
    peer.PublicKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";
    peer.AllowedIPs = {base::parseIpPrefix("10.99.0.1/32")};
    peer.Endpoint = "worker.invalid:51820";
    cfg.Peers.push_back(peer);
    tunnel::WireGuardApplier applier(world.device());
    try {
      applier.Apply(cfg);
      ADD_FAILURE() << "applied an endpoint that does not resolve";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("nodeclient: peer wk-x endpoint \"worker.invalid:51820\": lookup worker.invalid: ", 0), 0u)
          << e.what();
    }
    EXPECT_TRUE(applier.userspace());
  });
}

}  // namespace
