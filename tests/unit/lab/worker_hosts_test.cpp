// The control plane with worker hosts, in a device namespace each test makes: the host that a worker
// gets (WireGuard following the workspace's devices, the SOCKS egress, the HTTP server), the
// endpoints that workers list, hosts added and destroyed, and nothing left behind by a stop or by a
// killed run. Needs root; skipped otherwise.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "control_fixture.hpp"
#include "platform/base/base64.hpp"
#include "support/device_namespace.hpp"

namespace labtest {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

testsupport::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
  return testsupport::runProcess(program, args, {.timeout = 20s});
}

// `ip netns exec netns args...`, failing the test when it fails.
std::string inside(const std::string& netns, const std::vector<std::string>& args) {
  std::vector<std::string> full{"netns", "exec", netns};
  full.insert(full.end(), args.begin(), args.end());
  const auto result = run("ip", full);
  EXPECT_EQ(result.status, 0) << "in " << netns << ": " << args.front() << ": " << result.err << result.out;
  return result.out;
}

std::set<std::string> namespaces() {
  std::set<std::string> names;
  std::istringstream lines(run("ip", {"netns", "list"}).out);
  for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find(' ')));
  return names;
}

std::vector<pid_t> pidsIn(const std::string& netns) {
  std::vector<pid_t> pids;
  std::istringstream listed(run("ip", {"netns", "pids", netns}).out);
  for (pid_t pid = 0; listed >> pid;) pids.push_back(pid);
  return pids;
}

// Interface names in a namespace, without their "@peer" part.
std::vector<std::string> links(const std::string& netns) {
  std::vector<std::string> names;
  std::istringstream lines(run("ip", {"-n", netns, "-o", "link", "show"}).out);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find(": ") + 2;
    names.push_back(line.substr(start, line.find_first_of("@:", start) - start));
  }
  return names;
}

bool uapiSocketExists(const std::string& interface) {
  struct stat info {};
  return ::stat(("/var/run/wireguard/" + interface + ".sock").c_str(), &info) == 0;
}

// The WireGuard peers of a host's interface: public key (base64) to allowed IPs.
std::map<std::string, std::string> wgPeers(const testsupport::WorkerHostNames& host) {
  std::map<std::string, std::string> peers;
  std::istringstream lines(inside(host.netns, {"wg", "show", host.wgInterface, "allowed-ips"}));
  for (std::string key, ips; lines >> key >> ips;) peers[key] = ips;
  return peers;
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct EndpointText {
  std::string host;
  std::uint32_t port;
  std::int32_t priority;
  bool operator==(const EndpointText&) const = default;
};

std::ostream& operator<<(std::ostream& out, const EndpointText& endpoint) {
  return out << endpoint.host << ":" << endpoint.port << " priority " << endpoint.priority;
}

std::vector<EndpointText> endpointsOf(const google::protobuf::RepeatedPtrField<v1::Endpoint>& endpoints) {
  std::vector<EndpointText> texts;
  for (const v1::Endpoint& endpoint : endpoints) {
    EXPECT_EQ(endpoint.transport(), v1::TRANSPORT_WG_UDP);
    texts.push_back({endpoint.host(), endpoint.port(), endpoint.priority()});
  }
  return texts;
}

class WorkerHostsTest : public ControlTest {
 protected:
  // Every test starts its own server in its own device namespace.
  static void SetUpTestSuite() {}

  void SetUp() override {
    if (const std::string why = testsupport::DeviceNamespace::missingPrerequisite(); !why.empty()) GTEST_SKIP() << why;
    device = std::make_unique<testsupport::DeviceNamespace>();
  }

  // The server goes first: its hosts' veth ends live in the device namespace.
  void TearDown() override {
    stopServer();
    device.reset();
  }

  void start(bool deadEndpointFirst = false) {
    testsupport::LabControlOptions options;
    options.extraArgs = {"--worker-ready-after", "1"};
    options.workerHostsNetns = device->name();
    options.deadEndpointFirst = deadEndpointFirst;
    startServer(options);
  }

  static v1::Worker ensureWorker(const std::string& token) {
    return call<v1::EnsureWorkerResponse>(Workers + "EnsureWorker", v1::EnsureWorkerRequest(), token).worker();
  }

  static std::vector<v1::Worker> listWorkers(const std::string& token) {
    const auto listed = call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), token);
    return {listed.workers().begin(), listed.workers().end()};
  }

  static v1::WorkerState stateOf(const std::string& token, const std::string& workerId) {
    v1::GetWorkerRequest request;
    request.set_worker_id(workerId);
    return call<v1::GetWorkerResponse>(Workers + "GetWorker", request, token).worker().state();
  }

  static v1::NetworkConfig networkConfig(const std::string& deviceId, const DeviceKeys& keys) {
    const std::string nodeToken = authenticate(deviceId, keys).access_token();
    return call<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", v1::GetNetworkConfigRequest(), nodeToken)
        .config();
  }

  // What `curl` fetches from the worker's HTTP server inside its namespace, directly or through its
  // SOCKS egress.
  static std::string fetchInside(const testsupport::WorkerHostNames& host, const std::string& overlayIp,
                                 bool viaSocks) {
    std::vector<std::string> args{"curl", "-sS", "--max-time", "10"};
    if (viaSocks) {
      args.insert(args.end(), {"--socks5", overlayIp + ":1080"});
    } else {
      args.push_back("-i");
    }
    args.push_back("http://" + overlayIp + "/");
    return inside(host.netns, args);
  }

  std::unique_ptr<testsupport::DeviceNamespace> device;
};

TEST_F(WorkerHostsTest, AWorkersHostRunsWireGuardSocksAndHttpAndFollowsTheDevices) {
  start();
  const std::string token = login("host@example.com").session().access_token();
  const v1::Worker worker = ensureWorker(token);
  EXPECT_EQ(worker.state(), v1::WORKER_STATE_PROVISIONING);
  EXPECT_THAT(endpointsOf(worker.endpoints()), ElementsAre(EndpointText{"10.210.1.2", 51820, 0}));

  const testsupport::WorkerHostNames host = lab().workerHost(worker.id());
  EXPECT_EQ(host.workerAddress, "10.210.1.2");
  EXPECT_TRUE(namespaces().contains(host.netns));
  EXPECT_LE(host.wgInterface.size(), 15u);
  EXPECT_LE(host.deviceVeth.size(), 15u);
  EXPECT_TRUE(eventually([&] { return stateOf(token, worker.id()) == v1::WORKER_STATE_READY; }));

  // WireGuard with the worker's own key on 51820, its overlay address and MTU; no peers yet.
  std::istringstream dump(inside(host.netns, {"wg", "show", host.wgInterface, "dump"}));
  std::string privateKey, publicKey, listenPort;
  dump >> privateKey >> publicKey >> listenPort;
  EXPECT_EQ(publicKey, base::base64Encode(worker.wg_public_key()));
  EXPECT_EQ(listenPort, "51820");
  EXPECT_THAT(wgPeers(host), IsEmpty());
  EXPECT_THAT(run("ip", {"-n", host.netns, "-o", "addr", "show", "dev", host.wgInterface}).out,
              HasSubstr("inet 10.77.0.1/24"));
  const std::string link = run("ip", {"-n", host.netns, "-o", "link", "show", "dev", host.wgInterface}).out;
  EXPECT_THAT(link, HasSubstr("mtu 1420"));
  EXPECT_THAT(link, HasSubstr(",UP"));

  // The veth pair: the device end holds 10.210.1.1 and reaches the worker end.
  EXPECT_THAT(run("ip", {"-n", device->name(), "-o", "addr", "show", "dev", host.deviceVeth}).out,
              HasSubstr("inet 10.210.1.1/24"));
  EXPECT_EQ(device->exec({"ping", "-c", "1", "-W", "5", "10.210.1.2"}).status, 0);

  // The HTTP server on the overlay address, directly and through the SOCKS egress.
  const std::string hello = "hello from " + worker.id() + "\n";
  const std::string direct = fetchInside(host, "10.77.0.1", false);
  EXPECT_THAT(direct, testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(direct, HasSubstr("Content-Type: text/plain"));
  EXPECT_THAT(direct, testing::EndsWith("\r\n\r\n" + hello));
  EXPECT_EQ(fetchInside(host, "10.77.0.1", true), hello);

  // Devices become peers with their overlay /32 and no endpoint; a revoked one goes.
  const DeviceKeys laptop, phone;
  const v1::Device laptopDevice = registerDevice(token, laptop, "laptop");
  const v1::Device phoneDevice = registerDevice(token, phone, "phone");
  const std::map<std::string, std::string> both{
      {base::base64Encode(laptop.wgPublic), laptopDevice.overlay_ip() + "/32"},
      {base::base64Encode(phone.wgPublic), phoneDevice.overlay_ip() + "/32"}};
  EXPECT_TRUE(eventually([&] { return wgPeers(host) == both; })) << testing::PrintToString(wgPeers(host));
  EXPECT_THAT(inside(host.netns, {"wg", "show", host.wgInterface, "endpoints"}), Not(HasSubstr(".")));

  v1::RevokeDeviceRequest revoke;
  revoke.set_device_id(laptopDevice.id());
  call<v1::RevokeDeviceResponse>(Devices + "RevokeDevice", revoke, token);
  const std::map<std::string, std::string> phoneOnly{
      {base::base64Encode(phone.wgPublic), phoneDevice.overlay_ip() + "/32"}};
  EXPECT_TRUE(eventually([&] { return wgPeers(host) == phoneOnly; })) << testing::PrintToString(wgPeers(host));

  // The network configuration names the real endpoint and the egress port that microsocks serves.
  const v1::NetworkConfig config = networkConfig(phoneDevice.id(), phone);
  ASSERT_GE(config.peers_size(), 1);
  EXPECT_EQ(config.peers(0).node_ref(), worker.id());
  EXPECT_THAT(endpointsOf(config.peers(0).endpoints()), ElementsAre(EndpointText{"10.210.1.2", 51820, 0}));
  EXPECT_EQ(config.peers(0).egress_socks_port(), 1080u);
}

TEST_F(WorkerHostsTest, DeadEndpointFirstListsAnAddressNobodyHoldsBeforeTheRealOne) {
  start(true);
  const std::string token = login("dead@example.com").session().access_token();
  const v1::Worker worker = ensureWorker(token);
  const std::vector<EndpointText> expected{{"10.210.1.9", 51820, 0}, {"10.210.1.2", 51820, 1}};
  EXPECT_EQ(endpointsOf(worker.endpoints()), expected);
  lab().workerHost(worker.id());

  const DeviceKeys keys;
  const v1::Device registered = registerDevice(token, keys);
  const v1::NetworkConfig config = networkConfig(registered.id(), keys);
  ASSERT_GE(config.peers_size(), 1);
  EXPECT_EQ(endpointsOf(config.peers(0).endpoints()), expected);
  ASSERT_EQ(listWorkers(token).size(), 1u);
  EXPECT_EQ(endpointsOf(listWorkers(token)[0].endpoints()), expected);

  // The blackhole answers nothing; the real endpoint's address does.
  EXPECT_NE(device->exec({"ping", "-c", "1", "-W", "1", "10.210.1.9"}).status, 0);
  EXPECT_EQ(device->exec({"ping", "-c", "1", "-W", "5", "10.210.1.2"}).status, 0);
}

TEST_F(WorkerHostsTest, AddWorkerBringsAnotherHostUpAndDestroyingAWorkerTakesItsHostDown) {
  start();
  const std::string email = "second@example.com";
  const std::string token = login(email).session().access_token();
  const v1::Worker first = ensureWorker(token);
  const testsupport::WorkerHostNames firstHost = lab().workerHost(first.id());

  const std::string secondId = lab().addWorker(email);
  const testsupport::WorkerHostNames secondHost = lab().workerHost(secondId);
  EXPECT_EQ(secondHost.workerAddress, "10.210.2.2");
  EXPECT_NE(secondHost.netns, firstHost.netns);
  EXPECT_NE(secondHost.wgInterface, firstHost.wgInterface);
  EXPECT_TRUE(eventually([&] { return stateOf(token, secondId) == v1::WORKER_STATE_READY; }));

  const std::vector<v1::Worker> workers = listWorkers(token);
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[1].id(), secondId);
  EXPECT_EQ(workers[1].overlay_ip(), "10.77.0.2");
  EXPECT_THAT(endpointsOf(workers[1].endpoints()), ElementsAre(EndpointText{"10.210.2.2", 51820, 0}));
  EXPECT_EQ(fetchInside(secondHost, "10.77.0.2", true), "hello from " + secondId + "\n");

  lab().workerState(first.id(), "destroyed");
  EXPECT_TRUE(eventually([&] { return !lab().workerHosts().contains(first.id()); }));
  EXPECT_FALSE(namespaces().contains(firstHost.netns));
  EXPECT_THAT(links(device->name()), ElementsAre("lo", secondHost.deviceVeth));
  EXPECT_FALSE(uapiSocketExists(firstHost.wgInterface));
  EXPECT_TRUE(lab().workerHosts().contains(secondId));
}

TEST_F(WorkerHostsTest, StoppingTheControlPlaneLeavesNothingBehind) {
  start();
  const std::string email = "stop@example.com";
  const std::string token = login(email).session().access_token();
  const std::vector<testsupport::WorkerHostNames> hosts{lab().workerHost(ensureWorker(token).id()),
                                                        lab().workerHost(lab().addWorker(email))};
  std::vector<pid_t> programs;
  for (const auto& host : hosts) {
    const auto pids = pidsIn(host.netns);
    EXPECT_EQ(pids.size(), 3u) << host.netns;  // wireguard-go, microsocks, the HTTP server
    programs.insert(programs.end(), pids.begin(), pids.end());
  }

  EXPECT_EQ(lab().stop(), 0);
  for (const auto& host : hosts) {
    EXPECT_FALSE(namespaces().contains(host.netns)) << host.netns;
    EXPECT_FALSE(uapiSocketExists(host.wgInterface)) << host.wgInterface;
  }
  for (const pid_t pid : programs) EXPECT_FALSE(testsupport::processAlive(pid)) << pid;
  EXPECT_THAT(links(device->name()), ElementsAre("lo"));
}

TEST_F(WorkerHostsTest, ARunAfterAKilledOneRemovesItsLeftoversAndBuildsTheHostsAgain) {
  start();
  const std::string token = login("killed@example.com").session().access_token();
  const std::string workerId = ensureWorker(token).id();
  const testsupport::WorkerHostNames before = lab().workerHost(workerId);
  const std::vector<pid_t> programs = pidsIn(before.netns);
  EXPECT_EQ(lab().stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(namespaces().contains(before.netns));

  // This run sits inside the device namespace, as one that devices reach on loopback does; `ip netns
  // exec` gives it a mount namespace of its own, which must not hide its hosts from anybody else.
  testsupport::BackgroundOptions quiet;
  quiet.stderrPath = lab().dataDir() + "/../second.log";
  std::string ip = run("sh", {"-c", "command -v ip"}).out;
  ip.erase(ip.find_last_not_of('\n') + 1);
  testsupport::Background second(ip,
                                 {"netns", "exec", device->name(), TW_LAB_BINARY, "control", "serve", "--data",
                                  lab().dataDir(), "--plain", "--worker-hosts", device->name()},
                                 quiet);
  ASSERT_TRUE(second.waitForLine("control listening on ", 20s));
  EXPECT_FALSE(namespaces().contains(before.netns));
  EXPECT_FALSE(uapiSocketExists(before.wgInterface));
  for (const pid_t pid : programs) EXPECT_FALSE(testsupport::processAlive(pid)) << pid;

  // The same worker gets a host again, under the new run's names, at the same address.
  const testsupport::WorkerHostNames after = lab().workerHost(workerId);
  EXPECT_NE(after.netns, before.netns);
  EXPECT_EQ(after.workerAddress, before.workerAddress);
  EXPECT_THAT(links(device->name()), ElementsAre("lo", after.deviceVeth));
  EXPECT_THAT(inside(after.netns, {"wg", "show", after.wgInterface, "listen-port"}), testing::StartsWith("51820"));

  EXPECT_EQ(second.stop(), 0);
  EXPECT_FALSE(namespaces().contains(after.netns));
  EXPECT_THAT(links(device->name()), ElementsAre("lo"));
}

// A control plane started through a subshell that ends at once is inherited by pid 1, whose mount
// namespace need not be its starter's: here the starter sits in one of its own, whose namespace folder
// is shared apart from everybody else's. The hosts' namespaces must appear there, where the folder the
// control plane follows lives, not in pid 1's.
TEST_F(WorkerHostsTest, AControlPlaneWhoseStarterEndedPublishesItsHostsWhereItWasStarted) {
  start();
  const std::string workerId = ensureWorker(login("orphan@example.com").session().access_token()).id();
  EXPECT_EQ(lab().stop(), 0);

  const std::string log = lab().dataDir() + "/../orphan.log";
  const std::string pidFile = lab().dataDir() + "/../orphan.pid";
  std::string ip = run("sh", {"-c", "command -v ip"}).out;
  ip.erase(ip.find_last_not_of('\n') + 1);
  std::string unshare = run("sh", {"-c", "command -v unshare"}).out;
  unshare.erase(unshare.find_last_not_of('\n') + 1);
  const std::string script = "mount --make-private /run/netns && mount --make-shared /run/netns && (" + ip +
                             " netns exec " + device->name() + " " + TW_LAB_BINARY + " control serve --data " +
                             lab().dataDir() + " --plain --worker-hosts " + device->name() + " >" + log +
                             " 2>&1 & echo $! >" + pidFile + ") && exec sleep 600";
  testsupport::Background starter(unshare, {"--mount", "--propagation", "unchanged", "sh", "-c", script});
  pid_t control = 0;
  for (int i = 0; i < 400 && control == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::string text = run("cat", {log}).out;
    if (text.find("control listening on ") != std::string::npos) control = std::stoi(run("cat", {pidFile}).out);
  }
  ASSERT_NE(control, 0) << run("cat", {log}).out;

  // A namespace is published as a mount on its file in the folder; the file itself is seen everywhere.
  const testsupport::WorkerHostNames host = lab().workerHost(workerId);
  const std::string mountPoint = " /run/netns/" + host.netns + " ";
  EXPECT_THAT(run("cat", {"/proc/" + std::to_string(starter.pid()) + "/mountinfo"}).out, HasSubstr(mountPoint));
  EXPECT_THAT(run("cat", {"/proc/self/mountinfo"}).out, Not(HasSubstr(mountPoint)))
      << "the host was published in pid 1's mount namespace";

  ::kill(control, SIGTERM);
  for (int i = 0; i < 400 && testsupport::processAlive(control); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(testsupport::processAlive(control));
  starter.stop();
}

}  // namespace
}  // namespace labtest
