// The control plane's workers and devices: EnsureWorker with its delayed readiness, the worker-state
// admin tool, and device registration, listing and revocation, each confined to the caller's workspace.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "control_fixture.hpp"

namespace labtest {
namespace {

using testing::MatchesRegex;
using testing::StartsWith;

// One server serves the whole suite, so the tests keep apart by logging in under their own
// addresses. Overlay addresses are counted per workspace: several tests below expect the same
// 10.88.5.x values from that one server.
class ControlFleetTest : public ControlTest {
 protected:
  static void SetUpTestSuite() { startServer({false, {"--worker-ready-after", "1", "--subnet", "10.88.5.0/24"}}); }

  // The request is empty, so the token alone decides the workspace. Callers read created() to tell
  // a new worker from one that was found.
  static v1::EnsureWorkerResponse ensureWorker(const std::string& token) {
    return call<v1::EnsureWorkerResponse>(Workers + "EnsureWorker", v1::EnsureWorkerRequest(), token);
  }

  static v1::Worker getWorker(const std::string& token, const std::string& id) {
    v1::GetWorkerRequest request;
    request.set_worker_id(id);
    return call<v1::GetWorkerResponse>(Workers + "GetWorker", request, token).worker();
  }

  // Copies the devices out of the response, which dies with this call, and keeps the server's
  // order because tests index into the result.
  static std::vector<v1::Device> listDevices(const std::string& token) {
    const auto response = call<v1::ListDevicesResponse>(Devices + "ListDevices", v1::ListDevicesRequest(), token);
    return {response.devices().begin(), response.devices().end()};
  }
};

TEST_F(ControlFleetTest, EnsureWorkerProvisionsOneWorkerThatBecomesReady) {
  const std::string token = login(freshEmail("worker")).session().access_token();
  // Logging in must not create a worker by itself, or created() below would mean nothing.
  EXPECT_EQ(call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), token).workers_size(), 0);

  const auto first = ensureWorker(token);
  EXPECT_TRUE(first.created());
  // A reference into `first`, which has to stay alive to the end of the test, where the original
  // id is compared with the replacement's.
  const v1::Worker& worker = first.worker();
  EXPECT_THAT(worker.id(), StartsWith("wk-"));
  EXPECT_EQ(worker.state(), v1::WORKER_STATE_PROVISIONING);
  EXPECT_EQ(worker.overlay_ip(), "10.88.5.1");
  EXPECT_EQ(worker.spec().vcpu(), 2u);
  EXPECT_EQ(worker.spec().mem_mb(), 4096u);
  EXPECT_EQ(worker.spec().disk_gb(), 40u);
  EXPECT_EQ(worker.wg_public_key().size(), 32u);
  // An ASSERT because endpoints(0) on an empty list would be out of range.
  ASSERT_EQ(worker.endpoints_size(), 1);
  EXPECT_EQ(worker.endpoints(0).host(), "127.0.0.1");
  EXPECT_EQ(worker.endpoints(0).port(), 51820u);

  // A second call finds the same worker.
  const auto second = ensureWorker(token);
  EXPECT_FALSE(second.created());
  EXPECT_EQ(second.worker().id(), worker.id());

  // Ready after the configured second, as GetWorker and ListWorkers both see.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The sleep of 1100 ms starts after the worker was created, so at least 1.1 s have passed
  // against a delay of 1 s.
  EXPECT_EQ(getWorker(token, worker.id()).state(), v1::WORKER_STATE_READY);
  const auto listed = call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), token);
  ASSERT_EQ(listed.workers_size(), 1);
  EXPECT_EQ(listed.workers(0).state(), v1::WORKER_STATE_READY);

  // The admin tool sets any state, and it sticks.
  lab().workerState(worker.id(), "degraded");
  EXPECT_EQ(getWorker(token, worker.id()).state(), v1::WORKER_STATE_DEGRADED);
  // Goes back to provisioning and waits past the ready delay again. Without that wait, a timer
  // that still overrode the tool's setting could go unnoticed.
  lab().workerState(worker.id(), "provisioning");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(getWorker(token, worker.id()).state(), v1::WORKER_STATE_PROVISIONING);

  // A destroyed worker no longer counts: EnsureWorker starts a new one.
  lab().workerState(worker.id(), "destroyed");
  const auto replacement = ensureWorker(token);
  EXPECT_TRUE(replacement.created());
  EXPECT_NE(replacement.worker().id(), worker.id());
  // The id is new but the address is .1 again, so a destroyed worker gives its address back.
  EXPECT_EQ(replacement.worker().overlay_ip(), "10.88.5.1");
}

// The order of the set-up fixes the addresses, since workers and devices draw on one pool: .1 for
// the first worker, .2 for the device, then .3 and .4 for the added workers.
TEST_F(ControlFleetTest, AddWorkerGivesAWorkspaceAnotherWorkerReadyAtOnce) {
  const std::string email = freshEmail("more");
  const std::string token = login(email).session().access_token();
  const std::string first = ensureWorker(token).worker().id();
  const DeviceKeys keys;
  // GetNetworkConfig wants a node token, not the session token, so a device is registered and then
  // authenticated with the same key pair.
  const std::string nodeToken = authenticate(registerDevice(token, keys).id(), keys).access_token();
  // Sends no known version, so each call brings back the full configuration rather than
  // "unchanged".
  const auto config = [&] {
    return call<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", v1::GetNetworkConfigRequest(), nodeToken)
        .config();
  };
  // Read after the device has joined, so that the device's own registration cannot account for the
  // higher version.
  const std::uint64_t versionBefore = config().version();

  const std::string byEmail = lab().addWorker(email);
  const v1::NetworkConfig after = config();
  EXPECT_GT(after.version(), versionBefore);
  // The three peers are two workers and the device. Workers come before devices, which puts the
  // added worker at index 1 although the device is older.
  ASSERT_EQ(after.peers_size(), 3);
  EXPECT_EQ(after.peers(1).node_ref(), byEmail);
  const std::string workspaceId = getWorker(token, first).workspace_id();
  // The tool takes an e-mail address or a workspace id. The list of three below shows that both
  // forms reached the same workspace.
  const std::string byId = lab().addWorker(workspaceId);
  const auto listed = call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), token);
  ASSERT_EQ(listed.workers_size(), 3);
  EXPECT_EQ(listed.workers(0).id(), first);
  EXPECT_EQ(listed.workers(1).id(), byEmail);
  EXPECT_EQ(listed.workers(2).id(), byId);
  // Addresses the first worker and the device do not hold; no host, so the loopback stand-in endpoint.
  EXPECT_EQ(listed.workers(1).overlay_ip(), "10.88.5.3");
  EXPECT_EQ(listed.workers(2).overlay_ip(), "10.88.5.4");
  // Starts at 1 because worker 0 came from EnsureWorker and may still be inside its one-second
  // delay. The added workers are ready with no sleep, so that delay does not apply to them.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(listed.workers(i).state(), v1::WORKER_STATE_READY);
    ASSERT_EQ(listed.workers(i).endpoints_size(), 1);
    EXPECT_EQ(listed.workers(i).endpoints(0).host(), "127.0.0.1");
    EXPECT_EQ(listed.workers(i).endpoints(0).port(), 51820u);
  }
  // EnsureWorker still answers with the first.
  EXPECT_EQ(ensureWorker(token).worker().id(), first);
}

// `mine` owns nothing, so anything its lists return would have to come from the other account. The
// worker and device ids are real, yet the answer is NotFound, the same as for a device id that
// does not exist.
TEST_F(ControlFleetTest, WorkersAndDevicesOfAnotherAccountAreNotFound) {
  const std::string mine = login(freshEmail("mine")).session().access_token();
  const std::string theirs = login(freshEmail("theirs")).session().access_token();
  const std::string theirWorker = ensureWorker(theirs).worker().id();
  const std::string theirDevice = registerDevice(theirs, DeviceKeys()).id();

  v1::GetWorkerRequest get;
  get.set_worker_id(theirWorker);
  EXPECT_EQ(callFails<v1::GetWorkerResponse>(Workers + "GetWorker", get, mine).code(), rpc::Code::NotFound);
  v1::RevokeDeviceRequest revoke;
  revoke.set_device_id(theirDevice);
  EXPECT_EQ(callFails<v1::RevokeDeviceResponse>(Devices + "RevokeDevice", revoke, mine).code(), rpc::Code::NotFound);
  v1::ListDevicesRequest list;
  // Here the request itself names a workspace other than the caller's, which must be refused
  // rather than replaced by the caller's own.
  list.set_workspace_id("ws-someoneelse");
  EXPECT_EQ(callFails<v1::ListDevicesResponse>(Devices + "ListDevices", list, mine).code(), rpc::Code::NotFound);
  EXPECT_TRUE(listDevices(mine).empty());
  EXPECT_EQ(listDevices(theirs).size(), 1u);
  EXPECT_EQ(call<v1::ListWorkersResponse>(Workers + "ListWorkers", v1::ListWorkersRequest(), mine).workers_size(), 0);
}

TEST_F(ControlFleetTest, DevicesGetAddressesInTurnAndRevocationFreesOne) {
  const std::string token = login(freshEmail("devices")).session().access_token();
  const DeviceKeys laptopKeys;
  const auto laptop = registerDevice(token, laptopKeys, "laptop");
  EXPECT_THAT(laptop.id(), StartsWith("dev-"));
  EXPECT_EQ(laptop.state(), v1::DEVICE_STATE_ACTIVE);
  // The workspace has no worker, and still the first device gets .2: address .1 is not handed to a
  // device even while it is free.
  EXPECT_EQ(laptop.overlay_ip(), "10.88.5.2");
  EXPECT_EQ(laptop.name(), "laptop");
  EXPECT_EQ(laptop.platform(), "linux");
  EXPECT_EQ(laptop.api_public_key(), laptopKeys.apiPublic);
  EXPECT_EQ(laptop.wg_public_key(), laptopKeys.wgPublic);
  const auto desktop = registerDevice(token, DeviceKeys(), "desktop");
  EXPECT_EQ(desktop.overlay_ip(), "10.88.5.3");

  const auto devices = listDevices(token);
  ASSERT_EQ(devices.size(), 2u);
  // Devices are listed in the order they were registered, and the checks after the revocation rely
  // on the same positions.
  EXPECT_EQ(devices[0].id(), laptop.id());
  EXPECT_EQ(devices[1].id(), desktop.id());

  v1::RevokeDeviceRequest revoke;
  revoke.set_device_id(laptop.id());
  // The result can be dropped because `call` throws rpc::RpcError when the server refuses, which
  // would fail the test.
  call<v1::RevokeDeviceResponse>(Devices + "RevokeDevice", revoke, token);
  // Revoking twice is fine; the device stays listed as revoked.
  call<v1::RevokeDeviceResponse>(Devices + "RevokeDevice", revoke, token);
  const auto after = listDevices(token);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].state(), v1::DEVICE_STATE_REVOKED);
  EXPECT_EQ(after[1].state(), v1::DEVICE_STATE_ACTIVE);
  // With .2 freed and .3 still held by the desktop, the next device gets .2, not .4. The address
  // is reused even though the revoked laptop stays in the list.
  EXPECT_EQ(registerDevice(token, DeviceKeys(), "phone").overlay_ip(), "10.88.5.2");

  revoke.set_device_id("dev-nosuchdevice");
  EXPECT_EQ(callFails<v1::RevokeDeviceResponse>(Devices + "RevokeDevice", revoke, token).code(), rpc::Code::NotFound);
}

TEST_F(ControlFleetTest, RegistrationChecksTheKeys) {
  const std::string token = login(freshEmail("keys")).session().access_token();
  const DeviceKeys keys;
  struct Case {
    std::string api;
    std::string wg;
    std::string message;
  };
  // Lengths 0, 31 and 33 lie on both sides of the required 32. The other key in each case is
  // valid, so the message has to name the one at fault.
  const std::vector<Case> cases{
      {"", keys.wgPublic, "api_public_key must be 32 bytes, got 0"},
      {keys.apiPublic.substr(0, 31), keys.wgPublic, "api_public_key must be 32 bytes, got 31"},
      {keys.apiPublic, keys.wgPublic + "x", "wg_public_key must be 32 bytes, got 33"},
  };
  for (const auto& c : cases) {
    v1::RegisterDeviceRequest request;
    request.set_name("bad");
    request.set_api_public_key(c.api);
    request.set_wg_public_key(c.wg);
    const auto err = callFails<v1::RegisterDeviceResponse>(Devices + "RegisterDevice", request, token);
    EXPECT_EQ(err.code(), rpc::Code::InvalidArgument) << c.message;
    // The text is compared whole, so a change to the server's wording has to be made here too.
    EXPECT_EQ(err.message(), c.message);
  }
  // A second active device with the same WireGuard key would break everyone's configuration.
  registerDevice(token, keys);
  v1::RegisterDeviceRequest twin;
  // A new API key, so that the WireGuard key is the only thing the two devices share and the only
  // cause for AlreadyExists.
  twin.set_api_public_key(DeviceKeys().apiPublic);
  twin.set_wg_public_key(keys.wgPublic);
  EXPECT_EQ(callFails<v1::RegisterDeviceResponse>(Devices + "RegisterDevice", twin, token).code(),
            rpc::Code::AlreadyExists);
  // Just the one good registration is listed: none of the four refused requests left a device
  // behind.
  EXPECT_EQ(listDevices(token).size(), 1u);
}

// Runs the binary directly instead of using lab().workerState, because the exit status and stderr
// are what is checked. Status 2 means a bad command line, 1 a good one that names a worker the
// data does not hold.
TEST_F(ControlFleetTest, WorkerStateToolRejectsUnknownWordsAndWorkers) {
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> full{"control", "worker-state", "--data", lab().dataDir()};
    full.insert(full.end(), args.begin(), args.end());
    return testsupport::runProcess(TW_LAB_BINARY, full);
  };
  // The worker does not exist either, yet the complaint is about the state with status 2, so the
  // word is checked before the worker is looked up.
  const auto unknownState = run({"wk-x", "unspecified"});
  EXPECT_EQ(unknownState.status, 2);
  EXPECT_THAT(unknownState.err, testing::HasSubstr("unknown worker state \"unspecified\""));
  // State words are matched by case: "ready" is accepted below, "READY" is not.
  const auto upper = run({"wk-x", "READY"});
  EXPECT_EQ(upper.status, 2);
  const auto unknownWorker = run({"wk-nosuchworker", "ready"});
  EXPECT_EQ(unknownWorker.status, 1);
  EXPECT_EQ(unknownWorker.err, "tarnwick-lab: no worker wk-nosuchworker\n");
}

}  // namespace
}  // namespace labtest
