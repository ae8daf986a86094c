// The node client against the lab control plane: challenge-response authentication, the token cache
// with an injected clock, the single retry on permission_denied, and the configuration fetch.
#include <gtest/gtest.h>

#include <thread>

#include "support/lab_account.hpp"
#include "support/process.hpp"
#include "tarnwick/account/node_client.hpp"
#include "tarnwick/account/remote_err.hpp"

namespace {

namespace pb = tarnwick::v1;

// Node tokens live this long at the lab; short, so that a real stale token can be had.
constexpr std::int64_t nodeTTL = 2;

class NodeClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab = new testsupport::LabControl({.extraArgs = {"--node-ttl", std::to_string(nodeTTL)}});
    session = new account::Session(accounttest::newAccount(*lab, "node@example.test"));
  }
  static void TearDownTestSuite() {
    delete session;
    delete lab;
    lab = nullptr;
  }
  void TearDown() override { lab->reset(); }

  // A registered device's client, its identity stored and read back as connect and the daemon do.
  std::unique_ptr<account::Client> registeredClient() {
    accounttest::registerDevice(*session, "laptop").Save(tmp.path());
    return account::NewClient(account::newControlHTTPClient(), session->ControlURL, account::LoadOrCreate(tmp.path()));
  }

  // The token and its expiry as the lab set it (its clock's second plus the TTL): taken when the
  // exchange started and ended within one second.
  static std::pair<std::string, std::int64_t> freshToken(account::Client& client) {
    for (;;) {
      client.invalidateToken();
      const std::int64_t before = account::unixSeconds(std::chrono::system_clock::now());
      std::string token = client.accessToken();
      if (account::unixSeconds(std::chrono::system_clock::now()) == before) return {token, before + nodeTTL};
    }
  }

  static testsupport::LabControl* lab;
  static account::Session* session;
  testsupport::TempDir tmp;
};
testsupport::LabControl* NodeClient::lab = nullptr;
account::Session* NodeClient::session = nullptr;

account::Clock fixedAt(std::int64_t unix) {
  return [unix] { return account::TimePoint(std::chrono::seconds(unix)); };
}

// A call through callAuthed that records the Authorization header of every attempt.
struct RecordingCall {
  account::Client& client;
  std::vector<std::string> headers;

  pb::GetNetworkConfigResponse operator()(const pb::GetNetworkConfigRequest& request, const rpc::CallOptions& options) {
    for (const auto& [name, value] : options.headers) {
      if (name == "Authorization") headers.push_back(value);
    }
    return client.network().GetNetworkConfig(request, options);
  }
};

TEST_F(NodeClient, TokenCacheMargin) {
  auto client = registeredClient();
  auto [token, expires] = freshToken(*client);
  ASSERT_FALSE(token.empty());

  client->now = fixedAt(expires - 301);
  EXPECT_EQ(client->accessToken(), token) << "301 s left: reused";
  client->now = fixedAt(expires - 300);
  const std::string renewed = client->accessToken();
  EXPECT_NE(renewed, token) << "300 s left: renewed";
  client->now = fixedAt(expires - 301);
  EXPECT_EQ(client->accessToken(), renewed) << "the renewed token is cached in turn";

  client->invalidateToken();
  EXPECT_NE(client->accessToken(), renewed);
}

TEST_F(NodeClient, TokenWithoutExpiryIsUsedOnce) {
  auto client = registeredClient();
  client->now = fixedAt(0);
  // Authenticate answers with an empty message: no token and no expiry.
  lab->fault(R"({"procedure": "Authenticate", "mode": "empty"})");
  RecordingCall call{*client, {}};
  pb::GetNetworkConfigRequest request;
  EXPECT_THROW(client->callAuthed(request, std::ref(call)), rpc::RpcError);
  lab->reset();
  client->callAuthed(request, std::ref(call));
  client->callAuthed(request, std::ref(call));
  // The empty token went out on both attempts of the first call, then was replaced, then reused.
  ASSERT_EQ(call.headers.size(), 4u);
  EXPECT_EQ(call.headers[0], "Bearer ");
  EXPECT_EQ(call.headers[1], "Bearer ");
  EXPECT_NE(call.headers[2], "Bearer ");
  EXPECT_EQ(call.headers[3], call.headers[2]);
}

TEST_F(NodeClient, RetriesOnceOnPermissionDenied) {
  auto client = registeredClient();
  // A clock long before any expiry: only a refusal can make the client authenticate again.
  client->now = fixedAt(0);
  const std::string first = client->accessToken();
  pb::GetNetworkConfigRequest request;

  lab->fault(R"({"procedure": "GetNetworkConfig", "mode": "error", "code": "permission_denied", "message": "no"})");
  RecordingCall refused{*client, {}};
  try {
    client->callAuthed(request, std::ref(refused));
    ADD_FAILURE() << "no error";
  } catch (const rpc::RpcError& e) {
    EXPECT_EQ(e.code(), rpc::Code::PermissionDenied);
  }
  ASSERT_EQ(refused.headers.size(), 2u) << "exactly one repeat";
  EXPECT_EQ(refused.headers[0], "Bearer " + first);
  EXPECT_NE(refused.headers[1], refused.headers[0]) << "the repeat authenticates afresh";
  const std::string afterRetry = client->accessToken();
  EXPECT_EQ(refused.headers[1], "Bearer " + afterRetry);

  for (const char* code : {"unauthenticated", "unavailable", "not_found"}) {
    lab->fault(std::string(R"({"procedure": "GetNetworkConfig", "mode": "error", "code": ")") + code + R"("})");
    RecordingCall other{*client, {}};
    EXPECT_THROW(client->callAuthed(request, std::ref(other)), rpc::RpcError) << code;
    EXPECT_EQ(other.headers.size(), 1u) << code << ": not repeated";
    EXPECT_EQ(client->accessToken(), afterRetry) << code << ": the cached token stays";
  }
}

TEST_F(NodeClient, StaleTokenIsRenewedAndConfigFetched) {
  auto client = registeredClient();
  // The client believes its token has hours left; the lab lets it expire after two seconds.
  client->now = fixedAt(0);
  const std::string stale = client->accessToken();
  std::this_thread::sleep_for(std::chrono::seconds(nodeTTL + 1));

  RecordingCall call{*client, {}};
  pb::GetNetworkConfigRequest request;
  pb::GetNetworkConfigResponse first = client->callAuthed(request, std::ref(call));
  ASSERT_EQ(call.headers.size(), 2u);
  EXPECT_EQ(call.headers[0], "Bearer " + stale);
  EXPECT_NE(call.headers[1], call.headers[0]);

  EXPECT_FALSE(first.unchanged());
  EXPECT_GT(first.config().version(), 0u);
  EXPECT_FALSE(first.config().subnet().empty());

  // FetchConfig with the version already had.
  client->now = account::systemNow;
  pb::GetNetworkConfigResponse same = client->FetchConfig(first.config().version());
  EXPECT_TRUE(same.unchanged());
  pb::GetNetworkConfigResponse again = client->FetchConfig(0);
  EXPECT_FALSE(again.unchanged());
  EXPECT_EQ(again.config().version(), first.config().version());
}

TEST_F(NodeClient, AuthenticationFailures) {
  // Unregistered: no traffic at all (the URL would refuse the connection).
  auto unregistered = account::NewClient(account::newControlHTTPClient(), accounttest::closedPortURL(),
                                         account::newIdentity());
  try {
    unregistered->FetchConfig(0);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "nodeclient: fetch config: nodeclient: cannot authenticate before bootstrap");
    domain::Error mapped = account::remoteErr(std::current_exception());
    EXPECT_EQ(mapped.Code, domain::CodePlatform);
  }

  // A key that does not match the registered one: the signature is refused.
  account::Identity id = accounttest::registerDevice(*session, "mismatch");
  account::Identity impostor = account::newIdentity();
  impostor.WorkerID = id.WorkerID;
  auto client = account::NewClient(account::newControlHTTPClient(), session->ControlURL, impostor);
  try {
    client->accessToken();
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "nodeclient: authenticate: permission_denied: signature does not verify");
    domain::Error mapped = account::remoteErr(std::current_exception());
    EXPECT_EQ(mapped.Code, domain::CodePermission);
    EXPECT_EQ(mapped.Msg, "signature does not verify");
  }

  // An ID the control plane does not know.
  impostor.WorkerID = "dev-unknown";
  auto unknown = account::NewClient(account::newControlHTTPClient(), session->ControlURL, impostor);
  try {
    unknown->FetchConfig(0);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "nodeclient: fetch config: nodeclient: get challenge: not_found: node not found");
  }
}

}  // namespace
