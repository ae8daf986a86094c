// Talking to the control plane: procedure URLs, the health probe and the choice of control plane, and
// the mapping of failed calls to user-facing errors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "platform/rpc/connect.hpp"
#include "support/lab_account.hpp"
#include "support/lab_control.hpp"
#include "support/test_rpc_server.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/control_url.hpp"
#include "tarnwick/account/remote_err.hpp"

namespace {

namespace pb = tarnwick::v1;

class ControlPlane : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab = new testsupport::LabControl(); }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void TearDown() override {
    lab->reset();
    ::unsetenv("TARNWICK_CONTROL_URL");
  }

  // The error RequestLoginCode fails with, mapped.
  static domain::Error mappedFailure(const std::string& baseURL, const rpc::CallOptions& options = {}) {
    account::AccountClient accounts(account::newControlHTTPClient(), baseURL);
    pb::RequestLoginCodeRequest request;
    request.set_email("probe@example.test");
    try {
      accounts.RequestLoginCode(request, options);
    } catch (const std::exception&) {
      return account::remoteErr(std::current_exception());
    }
    ADD_FAILURE() << "no error";
    return domain::New(0, "");
  }

  static testsupport::LabControl* lab;
};
testsupport::LabControl* ControlPlane::lab = nullptr;

TEST_F(ControlPlane, TrailingSlashesOfTheBaseURL) {
  for (const std::string suffix : {"", "/", "///"}) {
    account::AccountClient accounts(account::newControlHTTPClient(), lab->url() + suffix);
    pb::RequestLoginCodeRequest request;
    request.set_email("slash@example.test");
    EXPECT_NO_THROW(accounts.RequestLoginCode(request)) << suffix;
  }
}

TEST_F(ControlPlane, BearerReplacesAnEarlierValue) {
  rpc::CallOptions options;
  options.headers = {{"authorization", "Bearer old"}, {"X-Other", "1"}};
  account::bearer(options, "new");
  EXPECT_EQ(options.headers, (rpc::Headers{{"X-Other", "1"}, {"Authorization", "Bearer new"}}));
}

TEST_F(ControlPlane, ServerErrorsMapByCode) {
  struct Row {
    const char* code;
    domain::Code want;
  };
  const Row rows[] = {
      {"invalid_argument", domain::CodeUserError},     {"permission_denied", domain::CodePermission},
      {"resource_exhausted", domain::CodeQuota},       {"failed_precondition", domain::CodeIncompatible},
      {"not_found", domain::CodePlatform},             {"unauthenticated", domain::CodePlatform},
      {"internal", domain::CodePlatform},
  };
  for (const auto& row : rows) {
    lab->fault(std::string(R"({"procedure": "RequestLoginCode", "mode": "error", "code": ")") + row.code +
               R"(", "message": "the server's own words"})");
    domain::Error e = mappedFailure(lab->url());
    EXPECT_EQ(e.Code, row.want) << row.code;
    EXPECT_EQ(e.Msg, "the server's own words") << row.code;
    EXPECT_EQ(e.Hint, "") << row.code;
  }
}

// A refused connection and a call that nothing answers in time read alike, and the transport's failure
// stays in the chain. (A name that does not resolve is tried by the command-line tests, in a network
// namespace of their own.)
TEST_F(ControlPlane, NoAnswerIsCannotReach) {
  rpctest::TestServer silent;
  silent.respond("");
  rpc::CallOptions shortCall;
  shortCall.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  struct Row {
    const char* name;
    domain::Error got;
    int errnoValue;  // expected in the chain; 0 for none
  };
  const Row rows[] = {
      {"refused", mappedFailure(accounttest::closedPortURL()), ECONNREFUSED},
      {"accepted, never answered", mappedFailure(silent.url(), shortCall), 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.got.Code, domain::CodePlatform) << row.name;
    EXPECT_STREQ(row.got.what(), "cannot reach the control plane (check the --control URL and your network)")
        << row.name;
    const auto chain = std::make_exception_ptr(row.got);
    EXPECT_NE(base::findError<rpc::TransportError>(chain), nullptr) << row.name;
    if (row.errnoValue != 0) {
      EXPECT_TRUE(base::chainHasErrno(chain, row.errnoValue)) << row.name;
    }
  }

  // A server that answers, but not in HTTP, was reached: its failure keeps the transport's own text.
  rpctest::TestServer garbled;
  garbled.respond("SSH-2.0-OpenSSH_9.2\r\n");
  const domain::Error e = mappedFailure(garbled.url());
  EXPECT_EQ(e.Code, domain::CodePlatform);
  EXPECT_TRUE(std::string(e.what()).starts_with("Post \"" + garbled.url() + "/")) << e.what();
}

TEST(RemoteErr, ChainsWithoutTheServer) {
  auto rpcErr = std::make_exception_ptr(rpc::RpcError(rpc::Code::PermissionDenied, "node token has expired"));
  struct Row {
    const char* name;
    std::exception_ptr err;
    domain::Code code;
    const char* text;
  };
  const Row rows[] = {
      {"wrapped by the node client", std::make_exception_ptr(base::wrapError("nodeclient: get challenge", rpcErr)),
       domain::CodePermission, "node token has expired"},
      {"doubly wrapped",
       std::make_exception_ptr(base::wrapError(
           "nodeclient: fetch config", std::make_exception_ptr(base::wrapError("nodeclient: authenticate", rpcErr)))),
       domain::CodePermission, "node token has expired"},
      {"a local failure keeps its whole text",
       std::make_exception_ptr(base::Error("nodeclient: cannot authenticate before bootstrap")), domain::CodePlatform,
       "nodeclient: cannot authenticate before bootstrap"},
      {"refused in the text only",
       std::make_exception_ptr(rpc::RpcError(rpc::Code::Unavailable, "proxy says: connection refused")),
       domain::CodePlatform, "cannot reach the control plane (check the --control URL and your network)"},
  };
  for (const auto& row : rows) {
    domain::Error e = account::remoteErr(row.err);
    EXPECT_EQ(e.Code, row.code) << row.name;
    EXPECT_STREQ(e.what(), row.text) << row.name;
  }
}

TEST_F(ControlPlane, HealthProbe) {
  EXPECT_TRUE(account::reachable(lab->url()));
  EXPECT_FALSE(account::reachable(accounttest::closedPortURL()));
  EXPECT_FALSE(account::reachable("not a url"));

  rpctest::TestServer server;
  server.respond(rpctest::rawResponse("200 OK", {}, "ok"));
  // A trailing slash is not removed: the probe path begins with two slashes.
  EXPECT_TRUE(account::reachable(server.url() + "/"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET //healthz HTTP/1.1\r\n")) << server.requests()[0];

  server.respond(rpctest::rawResponse("204 No Content", {}, ""));
  EXPECT_FALSE(account::reachable(server.url()));
}

TEST(HealthProbe, GivesUpAfterItsDeadline) {
  rpctest::TestServer silent;
  silent.respond("");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(account::reachable(silent.url()));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(ControlPlane, ChoosingTheControlPlane) {
  const std::string down = accounttest::closedPortURL();
  const std::string alsoDown = accounttest::closedPortURL() + "/x";
  struct Row {
    const char* name;
    const char* pinned;
    std::string stored;
    std::vector<std::string> candidates;
    std::string want;
  };
  const Row rows[] = {
      {"pinned wins unprobed", "http://127.0.0.1:9/pinned", lab->url(), {lab->url()}, "http://127.0.0.1:9/pinned"},
      {"stored answers", nullptr, lab->url(), {down}, lab->url()},
      {"stored down: first candidate that answers", nullptr, down, {alsoDown, lab->url()}, lab->url()},
      {"nothing stored", nullptr, "", {lab->url()}, lab->url()},
      {"nothing answers: the primary", nullptr, down, {alsoDown, down}, alsoDown},
  };
  for (const auto& row : rows) {
    if (row.pinned) {
      ::setenv("TARNWICK_CONTROL_URL", row.pinned, 1);
    } else {
      ::unsetenv("TARNWICK_CONTROL_URL");
    }
    EXPECT_EQ(account::effectiveControlURL(row.stored, row.candidates), row.want) << row.name;
  }
  EXPECT_EQ(account::firstReachable({down, lab->url()}), lab->url());
}

TEST(ControlCandidates, PrimaryThenBackup) {
  const auto& candidates = account::controlCandidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_TRUE(candidates[0].starts_with("https://"));
  EXPECT_TRUE(candidates[1].starts_with("https://"));
  EXPECT_NE(candidates[0], candidates[1]);
}

}  // namespace
