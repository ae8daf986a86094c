// The account commands against a hostile or unlucky world, as the built program meets it: damaged
// and wrong-kind session files, a renewal cut short, renewals racing each other, control-plane and
// agent texts with terminal escapes, and a server string that is not UTF-8.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "account_fixture.hpp"
#include "platform/base/base64.hpp"
#include "support/lab_account.hpp"
#include "support/lab_agent.hpp"
#include "support/test_rpc_server.hpp"
#include "tarnwick/account/control_clients.hpp"
#include "tarnwick/account/identity.hpp"
#include "tarnwick/account/session.hpp"
#include "tarnwick/v1/device.pb.h"

namespace accountcli {
namespace {

using namespace std::chrono_literals;

bool hasEscape(const std::string& s) { return s.find('\x1b') != std::string::npos || s.find('\x07') != std::string::npos; }

size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class Safety : public AccountCli {};

TEST_F(Safety, ADamagedSessionFileNeverPrintsItsTokens) {
  const account::Session s = loggedIn("damaged@example.test");
  const std::string text = account::sessionJSON(s);
  // Cut inside the refresh token, as a full disk or an editor might.
  const std::string cut = text.substr(0, text.find(s.RefreshToken) + s.RefreshToken.size() / 2);
  tmp.write("state/session.json", cut);
  auto r = tarnwick({"devices"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find(s.RefreshToken.substr(0, 8)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(s.AccessToken), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("tarnwick: session file is corrupt: parse error at line 6, column ")) << r.err;
  EXPECT_EQ(lineCount(r.err), 1u);
}

// The renewal's save is killed when the file grows past 215 bytes (the file size limit's SIGXFSZ):
// the session on disk stays whole, still holding the refresh token that the control plane has just
// replaced. The next command renews with it within the grace window, and its save removes the
// temporary file that the killed one left.
TEST_F(Safety, ARenewalCutShortLeavesTheSessionWholeAndUsable) {
  account::Session s = loggedIn("a-renewal-cut-short-by-a-full-disk@example.test");
  s.AccessExpiresUnix = std::time(nullptr) + 60;
  s.save(stateDir());
  const std::string before = accounttest::fileText(stateDir() + "/session.json");
  ASSERT_GT(before.size(), 215u);

  testsupport::ProcessOptions options;
  options.env = environment(lab->url());
  auto cut = testsupport::runProcess("prlimit", {"--fsize=215", "--", TW_TARNWICK_BINARY, "devices", "--state", stateDir()},
                                     options);
  EXPECT_NE(cut.status, 0) << "the save was meant to run out of room";
  const std::string after = accounttest::fileText(stateDir() + "/session.json");
  EXPECT_EQ(after, before);
  struct stat st {};
  ASSERT_EQ(::stat((stateDir() + "/session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string leftover = stateDir() + "/session.json.tmp";
  ASSERT_EQ(::stat(leftover.c_str(), &st), 0) << "the killed save leaves its temporary file";

  auto next = tarnwick({"devices"});
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(next.status, 0);
  const account::Session renewed = account::parseSession(accounttest::fileText(stateDir() + "/session.json"));
  EXPECT_NE(renewed.RefreshToken, s.RefreshToken);
  EXPECT_GT(renewed.AccessExpiresUnix, s.AccessExpiresUnix);
  EXPECT_NE(::stat(leftover.c_str(), &st), 0) << "the next save removed the abandoned temporary file";
  for (const auto& entry : std::filesystem::directory_iterator(stateDir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("session.json.tmp")) << entry.path();
  }
  auto afterRenewal = tarnwick({"worker"});
  EXPECT_EQ(afterRenewal.status, 0) << afterRenewal.err;
}

// Eight commands renew at once against access tokens that live one second: they take turns, and all
// succeed with the rotated refresh token.
TEST(SafetyRenewal, ConcurrentRenewalsAllSucceed) {
  testsupport::LabControl shortLived({.extraArgs = {"--access-ttl", "1"}});
  testsupport::TempDir tmp;
  const std::string state = tmp.path() + "/state";
  accounttest::newAccount(shortLived, "racing@example.test").save(state);

  std::vector<testsupport::ProcessResult> results(8);
  std::vector<std::thread> runners;
  for (auto& result : results) {
    runners.emplace_back([&] {
      testsupport::ProcessOptions options;
      options.env = {{"TARNWICK_CONTROL_URL", shortLived.url()}, {"TARNWICK_STATE_DIR", ""}, {"SUDO_USER", ""}};
      result = testsupport::runProcess(TW_TARNWICK_BINARY, {"devices", "--state", state}, options);
    });
  }
  for (auto& t : runners) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NO_THROW(account::parseSession(accounttest::fileText(state + "/session.json")));
}

TEST_F(Safety, TerminalEscapesFromTheControlPlaneAreShownEscaped) {
  const account::Session s = loggedIn("escapes@example.test");
  accounttest::registerDevice(s, "\x1b[2Jevil\x1b]0;owned\x07");
  auto listed = tarnwick({"devices"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(hasEscape(listed.out)) << listed.out;
  EXPECT_NE(listed.out.find("\"\\x1b[2Jevil\\x1b]0;owned\\a\""), std::string::npos) << listed.out;

  lab->fault(R"({"procedure": "ListDevices", "mode": "error", "code": "internal",
                 "message": "\u001b]0;owned\u0007\u001b[2J"})");
  auto failed = tarnwick({"devices"});
  EXPECT_EQ(failed.err, "tarnwick: \"\\x1b]0;owned\\a\\x1b[2J\"\n");
  EXPECT_EQ(failed.status, 5);
}

TEST_F(Safety, TerminalEscapesFromTheAgentAreShownEscaped) {
  testsupport::LabAgent agent;
  agent.fault(R"({"procedure": "CronHistory", "mode": "error", "code": "not_found",
                  "message": "no such job \u001b[2J"})");
  testsupport::ProcessOptions options;
  options.env = {{"TARNWICK_AGENT_SOCKET", agent.socket()}};
  auto r = testsupport::runProcess(TW_TARNWICK_BINARY, {"cron", "logs", "\x1b[2J"}, options);
  EXPECT_EQ(r.err, "tarnwick: \"no such job \\x1b[2J\"\n");
  EXPECT_EQ(r.status, 5);

  agent.reset();
  r = testsupport::runProcess(TW_TARNWICK_BINARY, {"cron", "logs", "\x1b[2J"}, options);
  EXPECT_FALSE(hasEscape(r.out + r.err)) << r.err;
  EXPECT_NE(r.status, 0);
}

// An identity whose stored public key is not its seed's own would be registered under a key its
// signatures never match: connect stops before registering, names the file without showing a byte of
// it, and leaves it as it was.
TEST_F(Safety, AnIdentityWithAForeignPublicKeyStopsConnect) {
  const account::Session s = loggedIn("foreign-key@example.test");
  // The worker already exists, so connect goes straight on to the identity.
  account::WorkerClient workers(account::newControlHTTPClient(), s.ControlURL);
  workers.EnsureWorker(account::pb::EnsureWorkerRequest(), account::bearer(s.AccessToken));
  account::Identity id = account::newIdentity();
  const auto foreign = account::newIdentity().APIPublic();
  std::copy(foreign.begin(), foreign.end(), id.APIPrivate.begin() + 32);
  id.Save(stateDir());
  const std::string path = stateDir() + "/identity.json";
  const std::string before = accounttest::fileText(path);
  // Connect refuses a linked log before it starts a daemon: whatever happens, no tunnel comes up in
  // this namespace.
  ASSERT_EQ(::symlink("/dev/null", (stateDir() + "/connect.log").c_str()), 0);

  const auto r = tarnwick({"connect"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "tarnwick: nodeclient: identity file " + path +
                       " is damaged: its auth public key does not belong to its private key; restore the file, or "
                       "move it aside to register this device anew\n");
  EXPECT_EQ(r.out.find("registering"), std::string::npos) << r.out;
  for (const std::string& key : {base::base64Encode(id.APIPrivate), base::base64Encode(id.WGPrivate)}) {
    EXPECT_EQ((r.out + r.err).find(key.substr(0, 16)), std::string::npos);
  }
  EXPECT_EQ(accounttest::fileText(path), before);
  EXPECT_EQ(tarnwick({"devices"}).out, "");
}

// A device name that is not UTF-8 fails the call with our one error line; the protobuf library's own
// complaint never reaches the terminal.
TEST_F(Safety, AServerStringThatIsNotUtf8GivesOneErrorLine) {
  rpctest::TestServer server;
  tarnwick::v1::ListDevicesResponse response;
  response.add_devices()->set_name("@@@@");
  std::string body = response.SerializeAsString();
  body.replace(body.find("@@@@"), 4, "\xff\xfe\x1b[");
  server.respond(rpctest::rawResponse("200 OK", {"Content-Type: application/proto"}, body));
  account::Session{server.url(), "", "acct", "at_fresh", "rt", std::time(nullptr) + 3600}.save(stateDir());

  auto r = tarnwick({"devices"}, "", server.url());
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnwick: unmarshal: cannot parse " + std::to_string(body.size()) +
                       " bytes as tarnwick.v1.ListDevicesResponse\n");
}

}  // namespace
}  // namespace accountcli
