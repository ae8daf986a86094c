// Node authentication with real Ed25519 keys and the network configuration a node token reads:
// its peers, the unchanged answer, version bumps and every way a node is refused.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "control_fixture.hpp"

namespace labtest {
namespace {

using testing::ElementsAre;

// Splits the node handshake into its parts, challenge, signature and exchange, so that a test can
// spoil one of them at a time. Tests that merely need a token use `authenticate`, which does it
// all in one call. The server runs with the fixture's default flags.
class ControlNodesTest : public ControlTest {
 protected:
  // A `known` of 0 stands for a caller that holds no configuration. Real versions are above 0, so
  // it cannot match one, and the full configuration comes back.
  static v1::GetNetworkConfigResponse fetchConfig(const std::string& nodeToken, std::uint64_t known = 0) {
    v1::GetNetworkConfigRequest request;
    request.set_known_version(known);
    return call<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", request, nodeToken);
  }

  static rpc::RpcError fetchFails(const std::string& nodeToken) {
    return callFails<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", v1::GetNetworkConfigRequest(),
                                                   nodeToken);
  }

  // Passes no token, since a node asking for a challenge has none yet.
  static std::string challenge(const std::string& nodeId) {
    v1::GetChallengeRequest request;
    request.set_node_id(nodeId);
    return call<v1::GetChallengeResponse>(NodeAuth + "GetChallenge", request).nonce();
  }

  // Signs exactly the nonce it is given, with whichever keys it is given. A wrong key, an altered
  // nonce or an unknown node can therefore be tried while the rest of the request stays
  // consistent.
  static v1::AuthenticateRequest signedRequest(const std::string& nodeId, const std::string& nonce,
                                               const DeviceKeys& keys) {
    v1::AuthenticateRequest request;
    request.set_node_id(nodeId);
    request.set_nonce(nonce);
    request.set_signature(keys.sign(nonce));
    return request;
  }

  static rpc::RpcError authenticateFails(const v1::AuthenticateRequest& request) {
    return callFails<v1::AuthenticateResponse>(NodeAuth + "Authenticate", request);
  }
};

// An attempt uses up its nonce whether it succeeds or fails, so the steps depend on their order
// and a fresh challenge is fetched before each new scenario.
TEST_F(ControlNodesTest, ASignedNonceBuysANodeTokenOnce) {
  const std::string session = login(freshEmail("node")).session().access_token();
  const DeviceKeys keys;
  const std::string nodeId = registerDevice(session, keys).id();

  // Asked for by hand rather than through challenge(), because the expiry is checked as well as
  // the nonce.
  v1::GetChallengeRequest challengeRequest;
  challengeRequest.set_node_id(nodeId);
  const auto issued = call<v1::GetChallengeResponse>(NodeAuth + "GetChallenge", challengeRequest);
  EXPECT_EQ(issued.nonce().size(), 32u);
  // A challenge lives 60 seconds. The tolerance of 5 covers the time between the server's clock
  // reading and this one.
  EXPECT_NEAR(static_cast<double>(issued.expires_unix()), static_cast<double>(std::time(nullptr) + 60), 5);

  // Signed by another key: refused, and the nonce is spent.
  const auto forged = authenticateFails(signedRequest(nodeId, issued.nonce(), DeviceKeys()));
  EXPECT_EQ(forged.code(), rpc::Code::PermissionDenied);
  EXPECT_EQ(forged.message(), "signature does not verify");
  // The right key now signs the same nonce. This would succeed if the forged attempt had left the
  // nonce open, and the changed message shows that the challenge is refused, not the signature.
  EXPECT_EQ(authenticateFails(signedRequest(nodeId, issued.nonce(), keys)).message(), "challenge is not valid");

  const std::string nonce = challenge(nodeId);
  const auto token = call<v1::AuthenticateResponse>(NodeAuth + "Authenticate", signedRequest(nodeId, nonce, keys));
  EXPECT_FALSE(token.access_token().empty());
  // Node tokens last 3600 seconds on a server started without --node-ttl.
  EXPECT_NEAR(static_cast<double>(token.expires_unix()), static_cast<double>(std::time(nullptr) + 3600), 5);
  EXPECT_NO_THROW(fetchConfig(token.access_token()));

  // The same signed nonce a second time: refused.
  const auto replay = authenticateFails(signedRequest(nodeId, nonce, keys));
  EXPECT_EQ(replay.code(), rpc::Code::PermissionDenied);
  EXPECT_EQ(replay.message(), "challenge is not valid");

  // A nonce that was never issued, and a truncated signature.
  const std::string fresh = challenge(nodeId);
  std::string other = fresh;
  // Flipping one bit keeps the length at 32 bytes, and the signature is made over the altered
  // nonce, so it is genuine. Only the check that this nonce was issued can refuse it.
  other[0] = static_cast<char>(other[0] ^ 1);
  EXPECT_EQ(authenticateFails(signedRequest(nodeId, other, keys)).message(), "challenge is not valid");
  auto truncated = signedRequest(nodeId, fresh, keys);
  // An Ed25519 signature is 64 bytes. One of 63 must be answered with a refusal, not a failure
  // inside the server.
  truncated.mutable_signature()->pop_back();
  EXPECT_EQ(authenticateFails(truncated).code(), rpc::Code::PermissionDenied);

  challengeRequest.set_node_id("dev-nosuchnode");
  EXPECT_EQ(callFails<v1::GetChallengeResponse>(NodeAuth + "GetChallenge", challengeRequest).code(),
            rpc::Code::NotFound);
  // GetChallenge answers NotFound for an unknown node, but Authenticate answers PermissionDenied,
  // as it does for its other refusals.
  EXPECT_EQ(authenticateFails(signedRequest("dev-nosuchnode", fresh, keys)).code(), rpc::Code::PermissionDenied);
}

// Each stage hands the server the version from the stage before and compares against it, so a
// stage that is moved or removed changes what the next one proves.
TEST_F(ControlNodesTest, NetworkConfigListsWorkerAndDevicesAndMovesItsVersion) {
  const std::string session = login(freshEmail("config")).session().access_token();
  const auto worker =
      call<v1::EnsureWorkerResponse>(Workers + "EnsureWorker", v1::EnsureWorkerRequest(), session).worker();
  const DeviceKeys keys;
  const auto device = registerDevice(session, keys);
  const std::string token = authenticate(device.id(), keys).access_token();

  const auto first = fetchConfig(token);
  EXPECT_FALSE(first.unchanged());
  // Refers into `first` and serves as the baseline for the later versions and hashes, so `first`
  // must outlive them all.
  const v1::NetworkConfig& config = first.config();
  EXPECT_THAT(config.workspace_id(), testing::StartsWith("ws-"));
  EXPECT_EQ(config.subnet(), "10.77.0.0/24");
  EXPECT_GT(config.version(), 0u);
  EXPECT_EQ(config.content_hash().size(), 64u);
  EXPECT_NEAR(static_cast<double>(config.generated_unix()), static_cast<double>(std::time(nullptr)), 5);
  // Guards the two indexed reads below. The worker comes first, then the devices, and the device
  // that asks is one of them.
  ASSERT_EQ(config.peers_size(), 2);

  const v1::NetworkPeer& host = config.peers(0);
  EXPECT_EQ(host.node_ref(), worker.id());
  EXPECT_EQ(host.wg_public_key(), worker.wg_public_key());
  EXPECT_EQ(host.overlay_ip(), "10.77.0.1");
  // A /32 covers a single address. WireGuard picks the peer for a packet by its allowed IPs, so
  // wider ranges that overlapped would send traffic to the wrong peer.
  EXPECT_THAT(host.allowed_ips(), ElementsAre("10.77.0.1/32"));
  EXPECT_EQ(host.persistent_keepalive(), 25u);
  EXPECT_EQ(host.egress_socks_port(), 1080u);
  ASSERT_EQ(host.endpoints_size(), 1);
  EXPECT_EQ(host.endpoints(0).host(), "127.0.0.1");
  EXPECT_EQ(host.endpoints(0).port(), 51820u);
  EXPECT_EQ(host.endpoints(0).transport(), v1::TRANSPORT_WG_UDP);
  EXPECT_TRUE(host.endpoints(0).via_edge().empty());

  const v1::NetworkPeer& self = config.peers(1);
  EXPECT_EQ(self.node_ref(), device.id());
  EXPECT_EQ(self.wg_public_key(), keys.wgPublic);
  EXPECT_EQ(self.overlay_ip(), "10.77.0.2");
  EXPECT_THAT(self.allowed_ips(), ElementsAre("10.77.0.2/32"));
  EXPECT_EQ(self.endpoints_size(), 0);
  // The list carries the devices' API keys, not their WireGuard keys, with one entry for each
  // active device: it grows to two when the phone joins.
  EXPECT_THAT(config.ssh_authorized(), ElementsAre(keys.apiPublic));

  // Nothing changed: "unchanged" and no configuration.
  const auto same = fetchConfig(token, config.version());
  EXPECT_TRUE(same.unchanged());
  // Checks that the field is absent, which is not the same as a configuration that is present but
  // empty.
  EXPECT_FALSE(same.has_config());

  // A new device joins: a newer version that lists it, with a different hash.
  const DeviceKeys phoneKeys;
  const auto phone = registerDevice(session, phoneKeys, "phone");
  const auto grown = fetchConfig(token, config.version());
  EXPECT_FALSE(grown.unchanged());
  EXPECT_GT(grown.config().version(), config.version());
  EXPECT_NE(grown.config().content_hash(), config.content_hash());
  ASSERT_EQ(grown.config().peers_size(), 3);
  EXPECT_EQ(grown.config().peers(2).node_ref(), phone.id());
  EXPECT_EQ(grown.config().ssh_authorized_size(), 2);

  // The phone is revoked: out of the configuration again, and out of node authentication.
  v1::RevokeDeviceRequest revoke;
  revoke.set_device_id(phone.id());
  // The phone authenticates before it is revoked, because it could not do so afterwards. The token
  // then lets the test show that revocation also ends tokens already issued.
  const std::string phoneToken = authenticate(phone.id(), phoneKeys).access_token();
  call<v1::RevokeDeviceResponse>(Devices + "RevokeDevice", revoke, session);
  const auto shrunk = fetchConfig(token, grown.config().version());
  EXPECT_GT(shrunk.config().version(), grown.config().version());
  EXPECT_EQ(shrunk.config().peers_size(), 2);
  // The version has moved on twice, but the hash is back to its first value because the phone is
  // gone. So the hash follows the content and does not include the version.
  EXPECT_EQ(shrunk.config().content_hash(), config.content_hash());
  EXPECT_EQ(fetchFails(phoneToken).code(), rpc::Code::PermissionDenied);
  v1::GetChallengeRequest challengeRequest;
  challengeRequest.set_node_id(phone.id());
  // A revoked device gets PermissionDenied here, while an id that was never registered gets
  // NotFound.
  EXPECT_EQ(callFails<v1::GetChallengeResponse>(NodeAuth + "GetChallenge", challengeRequest).code(),
            rpc::Code::PermissionDenied);

  // A worker that is destroyed leaves the configuration.
  lab().workerState(worker.id(), "destroyed");
  // The worker was destroyed through the admin tool, not through a service call, and the version
  // known to the node is out of date all the same. Otherwise the answer would be "unchanged" with
  // no peers to read.
  const auto noWorker = fetchConfig(token, shrunk.config().version());
  ASSERT_EQ(noWorker.config().peers_size(), 1);
  EXPECT_EQ(noWorker.config().peers(0).node_ref(), device.id());
}

TEST_F(ControlNodesTest, OnlyANodeTokenReadsTheConfiguration) {
  const auto login1 = login(freshEmail("tokens"));
  const std::string session = login1.session().access_token();
  const DeviceKeys keys;
  const auto device = registerDevice(session, keys);
  const std::string token = authenticate(device.id(), keys).access_token();
  // No token, a valid session of the same account, and an invented token. The second matters most:
  // owning the workspace is not enough to read its configuration as a node.
  for (const std::string& wrong : {std::string(), session, std::string("nt_made-up")}) {
    const auto err = fetchFails(wrong);
    EXPECT_EQ(err.code(), rpc::Code::PermissionDenied) << wrong;
  }
  v1::GetNetworkConfigRequest other;
  // The node token is valid this time, and only the workspace named in the request is foreign,
  // hence NotFound rather than PermissionDenied.
  other.set_workspace_id("ws-someoneelse");
  EXPECT_EQ(callFails<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", other, token).code(),
            rpc::Code::NotFound);
}

// A suite of its own because the token lifetime is fixed when the server starts, and one second
// would be too short for the other node tests.
class ControlNodeTtlTest : public ControlTest {
 protected:
  // Plain HTTP here, which the other suites do not cover.
  static void SetUpTestSuite() { startServer({true, {"--node-ttl", "1"}}); }
};

TEST_F(ControlNodeTtlTest, AnExpiredNodeTokenIsPermissionDenied) {
  EXPECT_THAT(lab().url(), testing::StartsWith("http://127.0.0.1:"));
  const std::string session = login(freshEmail("ttl")).session().access_token();
  const DeviceKeys keys;
  const auto device = registerDevice(session, keys);
  const auto token = authenticate(device.id(), keys);
  // Only an upper bound is checked. The clock is read after the token was issued, so the limit
  // holds however slowly the test runs.
  EXPECT_LE(token.expires_unix(), std::time(nullptr) + 1);
  v1::GetNetworkConfigRequest request;
  EXPECT_NO_THROW(call<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", request, token.access_token()));
  // Expiry is kept in whole seconds, so two seconds leave room for rounding. A token issued at
  // 100.9 expires at 101, and the sleep ends at about 102.9.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto err =
      callFails<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", request, token.access_token());
  EXPECT_EQ(err.code(), rpc::Code::PermissionDenied);
  // Other refusals share the code, so the message is what shows that expiry was the reason.
  EXPECT_EQ(err.message(), "node token has expired");
  // Authenticating afresh, as the tool's node client does on permission_denied, works again.
  EXPECT_NO_THROW(call<v1::GetNetworkConfigResponse>(Network + "GetNetworkConfig", request,
                                                     authenticate(device.id(), keys).access_token()));
}

}  // namespace
}  // namespace labtest
